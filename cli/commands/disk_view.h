// A mounted disk as list and status show it: the words and JSON values of
// each field, the same in both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/protocol/messages.h"
#include "cli/ui/json_type.h"

namespace marovel::commands {

// \??\E:\ is shown as E:, a volume by its mount point name.
std::string ShownMountPoint(const std::string& mountPoint);
// "E:" for a drive-letter mount; nothing for a volume.
std::optional<std::string> DriveLetterOf(const std::string& mountPoint);
// "global", or "private" for a link in an ordinary user's own names.
std::string ScopeOf(const protocol::MountRecord& mount);
// The image as a host path when it is on drive C:, else its object path.
std::string ShownImage(const std::string& image);
// Whether the image's host path is gone (deleted, or renamed, while
// mounted): what is written to the disk then is lost at unmount. False when
// it cannot tell (not on drive C:, a folder this user may not search).
bool ImageDeleted(const std::string& image);
// The image as shown with " (deleted)" after it when it is gone, as losetup
// shows a loop device's.
std::string ShownImageWithState(const std::string& image);
// For a command that writes to `target`: the warning that its image is
// gone, or nothing.
std::string DeletedImageWarning(const std::vector<protocol::MountRecord>& mounts, const std::string& mountPoint,
                                const std::string& device, const std::string& display);
// "passphrase header", "key file", "plain"; "?" when unknown.
std::string KeySourceText(protocol::KeySource source);
// "none", "writeback"; "?" when unknown.
std::string CacheModeText(protocol::CacheMode mode);
// 2026-12-18T19:20:46Z; empty when unknown.
std::string TimeText(uint64_t secondsSince1970);

// For a drive letter no disk answers to as this user: when it is another
// user's private letter (an administrator sees those listed), which device
// to give instead, as "G: is dev's private drive letter, ...". Empty
// otherwise.
std::string PrivateLetterAdvice(const std::vector<protocol::MountRecord>& mounts, const std::string& letter,
                                const std::string& command);

// Every field, null where the daemon does not know it or withholds it.
ui::Json DiskJson(const protocol::MountRecord& mount);

}  // namespace marovel::commands
