/*
 * Turns the mount records the client receives into display text, JSON and advice for the user. The
 * small helpers build on each other: the drive letter is derived from the shown mount point, and
 * both the list text and the warning rest on the same test for a deleted image. Nothing is cached,
 * so each call that concerns a deleted image looks at the host's file system again.
 */
#include "cli/commands/disk_view.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "cli/naming/host_paths.h"
#include "cli/ui/json_output.h"
#include "host/client/text.h"

namespace marovel::commands {

std::string ShownMountPoint(const std::string& mountPoint)
{
    if (mountPoint.size() == 7 && mountPoint.rfind("\\??\\", 0) == 0 && mountPoint[5] == ':') {
        return mountPoint.substr(4, 2);
    }
    return mountPoint;
}

std::optional<std::string> DriveLetterOf(const std::string& mountPoint)
{
    std::string shown = ShownMountPoint(mountPoint);
    if (shown.size() == 2 && shown[1] == ':') {
        return shown;
    }
    return std::nullopt;
}

std::string ScopeOf(const protocol::MountRecord& mount)
{
    return mount.sessionUid == protocol::kGlobalSession ? "global" : "private";
}

std::string ShownImage(const std::string& image)
{
    if (image.empty()) {
        return "?";
    }
    return naming::HostPathOf(host::client::FromUtf8(image)).value_or(image);
}

bool ImageDeleted(const std::string& image)
{
    if (image.empty()) {
        return false;
    }
    std::optional<std::string> path = naming::HostPathOf(host::client::FromUtf8(image));
    struct stat status {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // present. Only ENOENT means deleted; a refusal such as EACCES gives false. An image with no
    // host path never reaches lstat.
    return path && lstat(path->c_str(), &status) != 0 && errno == ENOENT;
}

std::string ShownImageWithState(const std::string& image)
{
    return ShownImage(image) + (ImageDeleted(image) ? " (deleted)" : "");
}

std::string DeletedImageWarning(const std::vector<protocol::MountRecord>& mounts, const std::string& mountPoint,
                                const std::string& device, const std::string& display)
{
    for (const protocol::MountRecord& mount : mounts) {
        // Either name is enough, so a target given by device name, with no mount point, is still
        // found. The search ends at the first matching disk whose image is gone.
        if ((mount.mountPoint == mountPoint || mount.device == device) && ImageDeleted(mount.image)) {
            return "warning: the image of " + display + ", " + ShownImage(mount.image) +
                   ", was deleted while mounted: what is written to " + display + " is lost when it is unmounted";
        }
    }
    return "";
}

std::string KeySourceText(protocol::KeySource source)
{
    switch (source) {
    case protocol::KeySource::Plain: return "plain";
    case protocol::KeySource::PassphraseHeader: return "passphrase header";
    case protocol::KeySource::KeyFile: return "key file";
    case protocol::KeySource::KeyFileHeader: return "key file header";
    case protocol::KeySource::PassphraseHeaderFile: return "passphrase header file";
    case protocol::KeySource::KeyFileHeaderFile: return "key file header file";
    case protocol::KeySource::Unknown: break;
    }
    // Reached for Unknown and for a value outside the enum, such as one from a newer peer.
    return "?";
}

std::string CacheModeText(protocol::CacheMode mode)
{
    switch (mode) {
    case protocol::CacheMode::None: return "none";
    case protocol::CacheMode::Writeback: return "writeback";
    case protocol::CacheMode::Default: break;
    }
    return "?";
}

std::string TimeText(uint64_t secondsSince1970)
{
    // Zero means the time is not known, so it is not shown as 1970. A value of 86400 gives
    // 1970-01-02T00:00:00Z.
    if (secondsSince1970 == 0) {
        return "";
    }
    time_t when = static_cast<time_t>(secondsSince1970);
    tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

ui::Json DiskJson(const protocol::MountRecord& mount)
{
    // Two levels of knowledge: known means the mount was recorded, detailed also that its details
    // are not withheld. Fields that identify the owner or the image need detailed; read-only and
    // encrypted need only known.
    const bool known = mount.recorded;
    const bool detailed = known && !mount.withheld;
    // Both arguments are evaluated before the choice is made, so the value must be computable even
    // when null is shown. That is why the letter below uses value_or and not a plain dereference.
    auto orNull = [](bool present, ui::Json value) { return present ? std::move(value) : ui::Json(nullptr); };
    std::optional<std::string> letter = DriveLetterOf(mount.mountPoint);
    ui::Json disk;
    disk["mountPoint"] = mount.mountPoint;
    disk["driveLetter"] = orNull(letter.has_value(), letter.value_or(""));
    disk["device"] = mount.device;
    disk["image"] = orNull(detailed && !mount.image.empty(), ShownImage(mount.image));
    disk["imageObjectPath"] = orNull(detailed && !mount.image.empty(), mount.image);
    disk["readOnly"] = orNull(known, mount.readOnly);
    disk["encrypted"] = orNull(known, mount.encrypted);
    disk["keySource"] = orNull(detailed && mount.keySource != protocol::KeySource::Unknown,
                               KeySourceText(mount.keySource));
    disk["dataOffset"] = orNull(detailed, mount.dataOffset);
    disk["sizeBytes"] = orNull(known && mount.sizeKnown, mount.size);
    disk["owner"] = orNull(detailed, ui::Json{{"uid", mount.ownerUid}, {"name", mount.ownerName}});
    disk["openHandles"] = orNull(!mount.withheld, mount.openHandles);
    disk["linkNamespace"] = mount.sessionUid == protocol::kGlobalSession ? "global"
                                                                         : "user:" + std::to_string(mount.sessionUid);
    disk["scope"] = ScopeOf(mount);
    disk["mountedAt"] = orNull(detailed && mount.mountedAt != 0, TimeText(mount.mountedAt));
    // How the host caches the image is the disk's, as read-only is: shown
    // to everyone who sees the disk.
    disk["cacheMode"] = orNull(known && mount.cacheMode != protocol::CacheMode::Default,
                               CacheModeText(mount.cacheMode));
    disk["detailsWithheld"] = mount.withheld;
    return disk;
}

// Looks for a private mount with this letter and names its device, which can be opened without the
// letter. The letter must be in the form "G:". Global mounts and volumes are passed over, and the
// first match is used.
std::string PrivateLetterAdvice(const std::vector<protocol::MountRecord>& mounts, const std::string& letter,
                                const std::string& command)
{
    for (const protocol::MountRecord& mount : mounts) {
        if (mount.sessionUid == protocol::kGlobalSession || DriveLetterOf(mount.mountPoint) != letter) {
            continue;
        }
        // Without a recorded name the session's number stands in, as in "uid 1000".
        const std::string owner = mount.ownerName.empty() ? "uid " + std::to_string(mount.sessionUid) : mount.ownerName;
        return letter + " is " + owner + "'s private drive letter, which only " + owner +
               " sees; open its device instead: marovel " + command + " " + mount.device;
    }
    return "";
}

}  // namespace marovel::commands
