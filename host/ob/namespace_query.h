// What tools and tests may ask the object manager: link targets, directory
// listings, whether a name exists, and how many handles and objects are live.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt_base.h"

namespace host::ob {

// The target of the symbolic link `linkPath`, as QueryDosDevice gives it
// (\?? and \DosDevices resolved for the calling thread's identity, which
// must be allowed to query it: Namespace::QueryLink).
// STATUS_OBJECT_TYPE_MISMATCH when the name is not a link.
NTSTATUS QuerySymbolicLink(std::u16string_view linkPath, std::u16string* target);

// The names in the directory `dirPath`, in upper-cased order; empty when it is
// not a directory or the calling thread's identity may not list it.
std::vector<std::u16string> ListDirectory(std::u16string_view dirPath);

// Whether `path` names an object (a final link is not followed).
bool Exists(std::u16string_view path);

// The object directory that holds the ordinary user `uid`'s own DOS devices.
std::u16string UserDosDevicesPath(uid_t uid);
// The uid whose own DOS devices the directory `name` under
// \Sessions\0\DosDevices holds; nothing for a name no user's has.
std::optional<uid_t> UserOfDosDevices(std::u16string_view name);

// Open handles in the system's handle table.
size_t HandleCount();

// Live objects of every kind.
size_t ObjectCount();

}  // namespace host::ob
