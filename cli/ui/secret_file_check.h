// Key files and passphrase files hold secrets in the clear: one that other
// users can read gives the image away, as an ssh private key would, and one
// that others can replace lets them choose the key of the next image made
// with it, or learn the passphrase typed against theirs. The read check is
// made on the descriptor the secret is then read from, so no other file can
// be put in its place in between.
#pragma once

#include <string>

namespace marovel::ui {

// Why users other than the file's owner (and root) can read the regular file
// open on `fd`: its group or everyone may read it, or another user owns it.
// Empty when no one else can (or when it is not a regular file: a pipe).
std::string WhyOthersCanRead(int fd);

// Why users other than the file's owner (and root) could replace the file
// named `path` with one of their own, or move it away: a folder on its way,
// as given or as resolved, is writable by everyone, or by a group other than
// the user's own, without the sticky bit that keeps others from renaming
// and deleting what is not theirs; a folder belongs to another user (who
// can always make it writable); or a symbolic link on the way belongs to
// another user. Empty when none of these holds, or when the folders cannot
// be looked at.
std::string WhyOthersCanReplace(const std::string& path);

// Warns on standard error when `what` (such as "key file k.bin"), open on
// `fd` and named `path`, can be read by other users, or replaced by them
// (only a regular file's folders are looked at, and not for "-", standard
// input); with `refuse` it is refused instead (CommandFailure, exit code 3).
void CheckSecretFile(int fd, const std::string& path, const std::string& what, bool refuse);

}  // namespace marovel::ui
