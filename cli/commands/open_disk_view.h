// An open disk ('marovel open') as list and status show it, the same in
// both: kept apart from disk_view.h, since naming the open namespace there
// would hide ::open from every command that includes it.
#pragma once

#include <vector>

#include "cli/open/open_state.h"
#include "cli/ui/json_type.h"

namespace marovel::commands {

// The caller's open disks, by folder; none when the caller's state folder
// is not one to trust.
std::vector<open::OpenState> CallersOpenDisks();
// One open disk, as list --json's openDisks and status --json's openDisk
// give it (docs/disk-listing-json.md).
ui::Json OpenDiskJson(const open::OpenState& state);

}  // namespace marovel::commands
