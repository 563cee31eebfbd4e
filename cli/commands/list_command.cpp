// marovel list [--json]
#include <algorithm>
#include <iomanip>

#include "cli/commands/commands.h"
#include "cli/session/host_paths.h"
#include "cli/ui/json_writer.h"
#include "cli/ui/size_text.h"
#include "host/rtl/utf16.h"

namespace marovel::commands {
namespace {

// \??\E:\ is shown as E:, a volume by its mount point name.
std::string ShownMountPoint(const std::string& mountPoint)
{
    if (mountPoint.size() == 7 && mountPoint.rfind("\\??\\", 0) == 0 && mountPoint[5] == ':') {
        return mountPoint.substr(4, 2);
    }
    return mountPoint;
}

std::string DriveLetterOf(const std::string& mountPoint)
{
    std::string shown = ShownMountPoint(mountPoint);
    return shown.size() == 2 && shown[1] == ':' ? shown : std::string();
}

std::string ShownImage(const std::string& image)
{
    if (image.empty()) {
        return "?";
    }
    return session::HostPathOf(host::FromUtf8(image)).value_or(image);
}

void PrintJson(const ui::Console& console, const std::vector<protocol::MountRecord>& mounts)
{
    ui::JsonWriter writer;
    writer.BeginObject().Key("disks").BeginArray();
    for (const protocol::MountRecord& mount : mounts) {
        writer.BeginObject()
            .Field("mountPoint", mount.mountPoint)
            .Field("driveLetter", DriveLetterOf(mount.mountPoint))
            .Field("device", mount.device);
        if (mount.recorded) {
            writer.Field("image", ShownImage(mount.image))
                .Field("imageObjectPath", mount.image)
                .Field("readOnly", mount.readOnly)
                .Field("encrypted", mount.encrypted);
            writer.Key("sizeBytes");
            if (mount.sizeKnown) {
                writer.Number(mount.size);
            } else {
                writer.Null();
            }
            writer.Key("owner").BeginObject().Field("uid", uint64_t{mount.ownerUid}).Field("name", mount.ownerName).EndObject();
        } else {
            writer.Key("image").Null().Key("readOnly").Null().Key("encrypted").Null().Key("sizeBytes").Null();
            writer.Key("owner").Null();
        }
        writer.Field("openHandles", uint64_t{mount.openHandles})
            .Field("linkNamespace", mount.sessionUid == protocol::kGlobalSession
                                        ? std::string("global")
                                        : "user:" + std::to_string(mount.sessionUid))
            .EndObject();
    }
    writer.EndArray().EndObject();
    console.out << writer.text() << "\n";
}

}  // namespace

int RunList(client::DeviceClient& client, const ui::Console& console, bool json)
{
    std::vector<protocol::MountRecord> mounts = client.ListMounts();
    if (json) {
        PrintJson(console, mounts);
        return 0;
    }
    if (mounts.empty()) {
        console.out << "no disks are mounted\n";
        return 0;
    }
    struct Row {
        std::string cells[8];
    };
    std::vector<Row> rows;
    rows.push_back({{"MOUNT POINT", "DEVICE", "IMAGE", "SIZE", "ACCESS", "ENCRYPTED", "OWNER", "OPEN"}});
    for (const protocol::MountRecord& mount : mounts) {
        Row row;
        row.cells[0] = ShownMountPoint(mount.mountPoint);
        row.cells[1] = mount.device;
        row.cells[2] = mount.recorded ? ShownImage(mount.image) : "?";
        row.cells[3] = mount.recorded && mount.sizeKnown ? ui::FormatSize(mount.size) : "?";
        row.cells[4] = mount.recorded ? (mount.readOnly ? "read-only" : "read-write") : "?";
        row.cells[5] = mount.recorded ? (mount.encrypted ? "yes" : "no") : "?";
        row.cells[6] = mount.recorded ? mount.ownerName : "?";
        row.cells[7] = std::to_string(mount.openHandles);
        rows.push_back(row);
    }
    size_t widths[8] = {};
    for (const Row& row : rows) {
        for (size_t i = 0; i < 8; ++i) {
            widths[i] = std::max(widths[i], row.cells[i].size());
        }
    }
    for (const Row& row : rows) {
        for (size_t i = 0; i < 8; ++i) {
            console.out << std::left << std::setw(static_cast<int>(i == 7 ? 0 : widths[i] + 2)) << row.cells[i];
        }
        console.out << "\n";
    }
    return 0;
}

}  // namespace marovel::commands
