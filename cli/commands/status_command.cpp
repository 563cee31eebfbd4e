// marovel status TARGET [--json]: one mounted disk in full, as cryptsetup
// status shows one mapping, with who holds it open.
#include "cli/commands/commands.h"
#include "cli/commands/disk_target.h"
#include "cli/commands/disk_view.h"
#include "cli/commands/open_disk_view.h"
#include "cli/naming/object_paths.h"
#include "cli/open/open_state.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/json_output.h"
#include "cli/ui/size_text.h"
#include "host/client/text.h"

namespace marovel::commands {
namespace {

bool Names(const DiskTarget& target, const protocol::MountRecord& mount)
{
    // A target that carries a mount point is matched on that alone; the device path is compared
    // only when there is none. Both go through SameName rather than plain equality.
    if (!target.mountPoint.empty()) {
        return naming::SameName(host::client::FromUtf8(mount.mountPoint), target.mountPoint);
    }
    return naming::SameName(host::client::FromUtf8(mount.device), target.devicePath);
}

std::string Encryption(const protocol::MountRecord& mount)
{
    switch (mount.keySource) {
    case protocol::KeySource::Plain: return "none (a plain image)";
    case protocol::KeySource::PassphraseHeader:
        return "AES-128-CBC per 4096-byte block; key from the image's passphrase header";
    case protocol::KeySource::KeyFile: return "AES-128-CBC per 4096-byte block; key from a key file (headerless image)";
    case protocol::KeySource::KeyFileHeader:
        return "AES-128-CBC per 4096-byte block; key from the image's header, opened with a key file";
    case protocol::KeySource::PassphraseHeaderFile:
        return "AES-128-CBC per 4096-byte block; key from a header file of its own, opened with a passphrase";
    case protocol::KeySource::KeyFileHeaderFile:
        return "AES-128-CBC per 4096-byte block; key from a header file of its own, opened with a key file";
    // Leaves the switch for the general answer below, which can say only whether the data is
    // encrypted, not where the key comes from.
    case protocol::KeySource::Unknown: break;
    }
    return mount.encrypted ? "AES-128-CBC per 4096-byte block" : "none";
}

// What a completed write of the disk promises, by its image's cache mode.
std::string CacheDescription(protocol::CacheMode mode)
{
    switch (mode) {
    case protocol::CacheMode::None:
        return CacheModeText(mode) +
               " (O_DIRECT: a completed write is in the image file; durable at a flush, unmount or close)";
    case protocol::CacheMode::Writeback:
        return CacheModeText(mode) +
               " (the host's page cache: a completed write survives the daemon; durable at a flush, unmount or "
               "close)";
    // Nothing specific can be promised for this mode, so only its name is returned.
    case protocol::CacheMode::Default: break;
    }
    return CacheModeText(mode);
}

std::string Holders(const std::vector<protocol::Holder>& holders)
{
    std::string text;
    for (const protocol::Holder& holder : holders) {
        // Two holders read "pid 10 (ann, 1 handle), pid 22 (bob, 3 handles)". No holders give an
        // empty string.
        text += (text.empty() ? "" : ", ") + std::string("pid ") + std::to_string(holder.pid) + " (" + holder.user +
                ", " + std::to_string(holder.handles) + (holder.handles == 1 ? " handle)" : " handles)");
    }
    return text;
}

// The caller's open disk ('marovel open') whose Marovel disk this is.
std::optional<open::OpenState> OpenedAs(const protocol::MountRecord& mount)
{
    for (const open::OpenState& state : CallersOpenDisks()) {
        // The record holds the mount point as text, so it is parsed into the same form as the
        // daemon's name before comparing. Records that do not parse are skipped, and the first
        // match in folder order wins.
        std::optional<DiskTarget> opened = ParseDiskTarget(state.target);
        if (opened && opened->mountPoint == host::client::FromUtf8(mount.mountPoint)) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace

// Finds the mount the text names, asks who holds it open, and prints either one JSON object or the
// aligned text. A text that cannot name a disk is a usage error, while a valid name with nothing
// mounted there is a refusal.
int RunStatus(backend::Backend& client, const ui::Console& console, const std::string& text, bool json)
{
    std::optional<DiskTarget> target = ParseDiskTarget(text);
    if (!target) {
        ui::UsageError("'" + text + "' names no disk: give a drive letter (E:) or a mount point name");
    }
    std::optional<protocol::MountRecord> found;
    for (protocol::MountRecord& mount : client.ListMounts()) {
        if (Names(*target, mount)) {
            // The first match is moved out, since the list is not used after the loop.
            found = std::move(mount);
            break;
        }
    }
    if (!found) {
        ui::Refusal("no disk is mounted as " + target->display + " (see 'marovel list')");
    }
    const protocol::MountRecord& mount = *found;
    // For a withheld mount the holders are not asked for at all; the empty list is only a
    // placeholder, and both outputs test withheld before using it.
    std::vector<protocol::Holder> holders = mount.withheld ? std::vector<protocol::Holder>{}
                                                           : client.Holders(host::client::FromUtf8(mount.device));

    if (json) {
        ui::Json disk = DiskJson(mount);
        if (mount.withheld) {
            // Null says the holders are not shown to this caller; an empty array says nobody holds
            // the disk open.
            disk["holders"] = nullptr;
        } else {
            disk["holders"] = ui::Json::array();
            for (const protocol::Holder& holder : holders) {
                disk["holders"].push_back(ui::Json{
                    {"pid", holder.pid}, {"uid", holder.uid}, {"user", holder.user}, {"handles", holder.handles}});
            }
        }
        const std::optional<open::OpenState> opened = OpenedAs(mount);
        // Null when the caller has no 'marovel open' on this disk.
        disk["openDisk"] = opened ? OpenDiskJson(*opened) : ui::Json(nullptr);
        console.out << ui::JsonText(disk) << "\n";
        return 0;
    }
    const bool known = mount.recorded;
    const std::string unknown = "? (not mounted through this daemon)";
    const std::string withheld = "- (shown only to its owner and administrators)";
    // Withheld is tested before known, so a mount that is both withheld and unrecorded shows the
    // withheld text.
    auto detail = [&](const std::string& value) { return mount.withheld ? withheld : known ? value : unknown; };
    std::string scope = mount.sessionUid == protocol::kGlobalSession
                            ? "global"
                            : "private to uid " + std::to_string(mount.sessionUid);
    // A data length of 0 means the data runs to the end of the image. With a size of 1048576 the
    // text ends in "(1048576 bytes), to the end of the image"; for a withheld mount that ending is
    // dropped, since it would tell how the data lies in the image.
    std::string length = !mount.sizeKnown
                             ? "?"
                             : ui::FormatSize(mount.size) + " (" + std::to_string(mount.size) + " bytes)" +
                                   (mount.dataLength == 0 && !mount.withheld ? ", to the end of the image" : "");
    // Where the data lies in the image and how it is unlocked are withheld;
    // the disk's size and whether it is encrypted are not.
    std::string offset = mount.withheld ? "- (withheld)" : std::to_string(mount.dataOffset);
    // Image and owner go through detail and so are hidden when withheld. The data, access,
    // encryption and cache lines depend only on whether the mount is recorded; of these, data
    // hides just its offset. A mount time of 0 is shown as "?" rather than as a date.
    console.out << ShownMountPoint(mount.mountPoint) << " is mounted\n"
                << "  mount point:   " << mount.mountPoint << " (" << scope << ")\n"
                << "  device:        " << mount.device << "\n"
                << "  image:         " << detail(ShownImageWithState(mount.image)) << "\n"
                << "  data:          " << (known ? "offset " + offset + ", length " + length : unknown) << "\n"
                << "  access:        " << (known ? (mount.readOnly ? "read-only" : "read-write") : unknown) << "\n"
                << "  encryption:    " << (known ? Encryption(mount) : unknown) << "\n"
                << "  cache:         " << (known ? CacheDescription(mount.cacheMode) : unknown) << "\n"
                << "  owner:         " << detail(mount.ownerName + " (uid " + std::to_string(mount.ownerUid) + ")")
                << "\n"
                << "  open handles:  "
                << (mount.withheld
                        ? withheld
                        : std::to_string(mount.openHandles) + (holders.empty() ? "" : ", held by " + Holders(holders)))
                << "\n"
                << "  mounted since: "
                << (mount.withheld                  ? withheld
                    : known && mount.mountedAt != 0 ? TimeText(mount.mountedAt)
                                                    : "?")
                << "\n";
    // Opened by this user with 'marovel open': where its files are.
    if (const std::optional<open::OpenState> opened = OpenedAs(mount)) {
        // Partition 0 is the whole disk. An open of partition 2 through the kernel might read
        // "/mnt/a (partition 2, ext4 through kernel ext4)".
        console.out << "  opened at:     " << opened->folder << " ("
                    << (opened->partition != 0 ? "partition " + std::to_string(opened->partition) + ", "
                                               : std::string("the whole disk, "))
                    << opened->fs << " through " << opened->fsProgram << ")\n";
    }
    return 0;
}

}  // namespace marovel::commands
