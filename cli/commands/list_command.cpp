// marovel list [--json]
#include <algorithm>
#include <iomanip>

#include "cli/commands/commands.h"
#include "cli/commands/disk_view.h"
#include "cli/commands/open_disk_view.h"
#include "cli/open/open_state.h"
#include "cli/ui/display_width.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/json_output.h"
#include "cli/ui/size_text.h"

namespace marovel::commands {
namespace {

// The caller's open disks as in the text's "open (marovel open):" part, one
// object each (OpenDiskJson), by folder as there.
ui::Json OpenDisksJson()
{
    ui::Json opened = ui::Json::array();
    for (const open::OpenState& state : CallersOpenDisks()) {
        opened.push_back(OpenDiskJson(state));
    }
    return opened;
}

// Both arrays are written even when empty, so a reader finds "disks" and "openDisks" in each
// result, where the text form leaves an empty part out.
void PrintJson(const ui::Console& console, const std::vector<protocol::MountRecord>& mounts)
{
    ui::Json disks = ui::Json::array();
    for (const protocol::MountRecord& mount : mounts) {
        disks.push_back(DiskJson(mount));
    }
    console.out << ui::JsonText(ui::Json{{"disks", std::move(disks)}, {"openDisks", OpenDisksJson()}}) << "\n";
}

// The caller's open disks ('marovel open'), below the table: where each
// one's files are, and what serves them.
void PrintOpenDisks(const ui::Console& console)
{
    const std::vector<open::OpenState> states = CallersOpenDisks();
    // Without open disks not even the heading is printed.
    if (states.empty()) {
        return;
    }
    console.out << "\nopen (marovel open):\n";
    for (const open::OpenState& state : states) {
        // Partition 0 stands for none and is left out; 2 prints " partition 2" after the target.
        // The phase appears in brackets only when it is something other than "open".
        console.out << "  " << state.folder << "  " << state.target
                    << (state.partition != 0 ? " partition " + std::to_string(state.partition) : std::string()) << ", "
                    << state.fs << " through " << state.fsProgram << ", " << state.image
                    << (state.phase == "open" ? "" : " (" + state.phase + ")")
                    << (open::SupervisorAlive(state) ? "" : " (its supervisor has stopped: 'marovel close' clears it)")
                    << "\n";
    }
}

}  // namespace

int RunList(backend::Backend& client, const ui::Console& console, bool json)
{
    std::vector<protocol::MountRecord> mounts = client.ListMounts();
    if (json) {
        PrintJson(console, mounts);
        return 0;
    }
    // An empty mount list skips the table but not the open disks, which come from a separate
    // source.
    if (mounts.empty()) {
        console.out << "no disks are mounted\n";
        PrintOpenDisks(console);
        return 0;
    }
    // Must match the headings and the cell indexes 0 to 10 below; the padding also uses it to find
    // the last column.
    constexpr size_t kColumns = 11;
    struct Row {
        std::string cells[kColumns];
    };
    std::vector<Row> rows;
    // The headings are an ordinary first row, so they count towards the column widths and get the
    // same padding.
    rows.push_back(
        {{"MOUNT POINT", "SCOPE", "DEVICE", "IMAGE", "OFFSET", "SIZE", "ACCESS", "CACHE", "KEY", "OWNER", "OPEN"}});
    for (const protocol::MountRecord& mount : mounts) {
        const bool known = mount.recorded;
        // Another user's disk: "-" where the details are theirs to see.
        const char* hidden = mount.withheld ? "-" : "?";
        Row row;
        // Mount point, scope and device are shown for every record. Image, offset, key and owner
        // need a recorded mount that is not withheld, while size, access and cache need only the
        // record, so they appear for another user's disk too.
        row.cells[0] = ShownMountPoint(mount.mountPoint);
        row.cells[1] = ScopeOf(mount);
        row.cells[2] = mount.device;
        row.cells[3] = known && !mount.withheld ? ShownImageWithState(mount.image) : hidden;
        row.cells[4] = known && !mount.withheld ? std::to_string(mount.dataOffset) : hidden;
        row.cells[5] = known && mount.sizeKnown ? ui::FormatSize(mount.size) : "?";
        row.cells[6] = known ? (mount.readOnly ? "read-only" : "read-write") : "?";
        row.cells[7] = known ? CacheModeText(mount.cacheMode) : "?";
        row.cells[8] = known && !mount.withheld ? KeySourceText(mount.keySource) : hidden;
        row.cells[9] = known && !mount.withheld ? mount.ownerName : hidden;
        // The handle count does not depend on the record: an unrecorded mount still shows it, and
        // only a withheld one gets "-".
        row.cells[10] = mount.withheld ? "-" : std::to_string(mount.openHandles);
        rows.push_back(row);
    }
    size_t widths[kColumns] = {};
    for (const Row& row : rows) {
        for (size_t i = 0; i < kColumns; ++i) {
            // Widths must be final before the first row is printed, hence two passes over the
            // rows.
            widths[i] = std::max(widths[i], ui::DisplayWidth(row.cells[i]));
        }
    }
    for (const Row& row : rows) {
        for (size_t i = 0; i < kColumns; ++i) {
            // Padded by the columns the text takes, not its bytes.
            const size_t pad = i + 1 == kColumns ? 0 : widths[i] + 2 - ui::DisplayWidth(row.cells[i]);
            // With a widest cell of 11 columns, "E:" is followed by 11 + 2 - 2 = 11 spaces. The
            // width is never below a cell's own, so the subtraction cannot wrap, and the last
            // column gets no trailing spaces.
            console.out << row.cells[i] << std::string(pad, ' ');
        }
        console.out << "\n";
    }
    PrintOpenDisks(console);
    return 0;
}

}  // namespace marovel::commands
