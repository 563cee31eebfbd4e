// A mounted disk as list and status show it: the words and JSON values of
// each field, the same in both.
#pragma once

#include <optional>
#include <string>

#include "cli/protocol/messages.h"
#include "cli/ui/json_output.h"

namespace marovel::commands {

// \??\E:\ is shown as E:, a volume by its mount point name.
std::string ShownMountPoint(const std::string& mountPoint);
// "E:" for a drive-letter mount; nothing for a volume.
std::optional<std::string> DriveLetterOf(const std::string& mountPoint);
// "global", or "private" for a link in an ordinary user's own names.
std::string ScopeOf(const protocol::MountRecord& mount);
// The image as a host path when it is on drive C:, else its object path.
std::string ShownImage(const std::string& image);
// "passphrase header", "key file", "plain"; "?" when unknown.
std::string KeySourceText(protocol::KeySource source);
// 2026-12-18T19:20:46Z; empty when unknown.
std::string TimeText(uint64_t secondsSince1970);

// Every field, null where the daemon does not know it or withholds it.
ui::Json DiskJson(const protocol::MountRecord& mount);

}  // namespace marovel::commands
