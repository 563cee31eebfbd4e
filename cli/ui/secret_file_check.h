// Key files and passphrase files hold secrets in the clear: one that other
// users can read gives the image away, as an ssh private key would. The
// check is made on the descriptor the secret is then read from, so no other
// file can be put in its place in between.
#pragma once

#include <string>

namespace marovel::ui {

// Why users other than the file's owner (and root) can read the regular file
// open on `fd`: its group or everyone may read it, or another user owns it.
// Empty when no one else can (or when it is not a regular file: a pipe).
std::string WhyOthersCanRead(int fd);

// Warns on standard error when `what` (such as "key file k.bin") can be read
// by other users; with `refuse` it is refused instead (CommandFailure, exit
// code 3).
void CheckSecretFile(int fd, const std::string& what, bool refuse);

}  // namespace marovel::ui
