/*
 * Loads the caller's open-disk records in a stable order and turns one record into JSON, combining
 * its stored fields with a fresh check on its supervisor.
 */
#include "cli/commands/open_disk_view.h"

#include <algorithm>

#include "cli/commands/disk_target.h"
#include "cli/commands/disk_view.h"
#include "cli/open/runtime_folder.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/json_output.h"
#include "host/client/text.h"

namespace marovel::commands {

std::vector<open::OpenState> CallersOpenDisks()
{
    std::vector<open::OpenState> states;
    try {
        states = open::LoadAllStates(open::OpenStateFolder());
    } catch (const ui::CommandFailure&) {
        return states;  // no trustworthy state folder: nothing of ours is open
    }
    std::sort(states.begin(), states.end(),
              [](const open::OpenState& a, const open::OpenState& b) { return a.folder < b.folder; });
    return states;
}

ui::Json OpenDiskJson(const open::OpenState& state)
{
    std::optional<DiskTarget> target = ParseDiskTarget(state.target);
    // A target that does not parse is shown as recorded, so a damaged record still gets listed.
    const std::string mountPoint = target ? host::client::ToUtf8(target->mountPoint) : state.target;
    std::optional<std::string> letter = DriveLetterOf(mountPoint);
    ui::Json disk;
    disk["folder"] = state.folder;
    disk["image"] = state.image;
    disk["mountPoint"] = mountPoint;
    disk["driveLetter"] = letter ? ui::Json(*letter) : ui::Json(nullptr);
    // Partition 0 means the whole disk and becomes null, as does a missing drive letter.
    disk["partition"] = state.partition != 0 ? ui::Json(state.partition) : ui::Json(nullptr);
    disk["fileSystem"] = state.fs;
    disk["servedBy"] = state.fsProgram;
    disk["fuse"] = state.fuse;
    disk["readOnly"] = state.readOnly;
    disk["phase"] = state.phase;
    // Checked at the time of the call, so a record left behind by a stopped supervisor shows its
    // pid with running false.
    disk["supervisor"] = ui::Json{{"pid", state.supervisor}, {"running", open::SupervisorAlive(state)}};
    return disk;
}

}  // namespace marovel::commands
