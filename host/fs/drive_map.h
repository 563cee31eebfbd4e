// Drive letters over host folders. Each mapped letter is a volume device of
// the host file system, \Device\HostVolume<L>, with the link \GLOBAL??\<L>:
// to it, so \??\<L>:\a\b names <hostFolder>/a/b.
#pragma once

#include <string>
#include <string_view>

#include "nt_base.h"

namespace host::fs {

// The host's own file system as a drive: C: over the host's root. The machine
// maps it so when it boots, and user mode turns host paths into object paths
// through the same two values (host/client/text.h), so the two never disagree.
inline constexpr char16_t kSystemDriveLetter = u'C';
inline constexpr std::string_view kSystemDriveRoot = "/";

// Maps `letter` (A-Z, either case) to the host folder. STATUS_OBJECT_NAME_COLLISION
// when the letter is mapped already, STATUS_OBJECT_PATH_NOT_FOUND when the folder
// does not exist, STATUS_NOT_A_DIRECTORY when it is not a folder,
// STATUS_OBJECT_NAME_INVALID for a letter outside A-Z. PASSIVE_LEVEL.
NTSTATUS MapDrive(char16_t letter, const std::string& hostFolder);

// Removes the letter's link and volume device. Files open on the volume stay
// usable until closed, as handles outlive a drive letter being removed.
// Nothing happens for a letter that is not mapped. PASSIVE_LEVEL.
void UnmapDrive(char16_t letter);

// Unmaps every letter and deletes the host file system's driver object (it
// comes back with the next MapDrive). PASSIVE_LEVEL.
void UnmapAll();

}  // namespace host::fs
