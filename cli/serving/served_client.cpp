// A served client: the calls pass straight to the client's process; what
// the CLI must remember about them is noted on the way back.
#include "cli/serving/served_client.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "cli/naming/object_paths.h"
#include "cli/serving/mount_survey.h"
#include "disk_ioctl.h"
#include "host/client/text.h"

namespace marovel::serving {

using naming::DeviceBehind;
using naming::SameName;

namespace {

// Past this many handles at once, a client's end returns the freed memory to
// the system.
constexpr size_t kManyHandles = 256;

// The driver object the machine loads the driver as, and its control device.
constexpr std::u16string_view kDriverName = u"\\Driver\\Marovel";
constexpr std::u16string_view kControlDevice = u"\\Device\\Marovel";

// A wire record from the client's bytes, zero-filled past what it sent.
template <typename Record>
Record RecordFrom(const std::vector<uint8_t>& input)
{
    Record record;
    std::memset(&record, 0, sizeof(record));
    // An empty input may have no buffer at all, and memcpy from null is
    // undefined even for zero bytes.
    if (!input.empty()) {
        std::memcpy(&record, input.data(), std::min(input.size(), sizeof(record)));
    }
    return record;
}

// Who holds a disk, the image and owner behind it, how it is unlocked, where
// its data lies in the image and when it was mounted are the owner's and
// administrators' business: another user learns only that the disk exists,
// its size and whether it is read-only or encrypted.
bool MaySeeDetails(const host::client::Identity& viewer, const protocol::MountRecord& mount)
{
    return viewer.IsAdministrator() || (mount.recorded && mount.ownerUid == viewer.uid);
}

void Withhold(protocol::MountRecord* mount)
{
    mount->withheld = true;
    mount->image.clear();
    mount->ownerUid = 0;
    mount->ownerName.clear();
    mount->openHandles = 0;
    mount->keySource = protocol::KeySource::Unknown;
    mount->dataOffset = 0;
    mount->dataLength = 0;
    mount->mountedAt = 0;
}

}  // namespace

ServedClient::ServedClient(ServingHub& hub, host::client::IdentityPtr identity, PeerInfo peer)
    : hub_(hub), peer_(std::move(peer)), id_(hub.handles.NewClient(peer_)), process_(std::move(identity))
{
}

ServedClient::~ServedClient()
{
    // The handles close first, so nobody is told they are still held.
    process_.CloseAll();
    hub_.handles.EndClient(id_);
    opens_.clear();
    // The memory of many handles went back to the allocator, which keeps it
    // for this process unless told to give it to the system: a client that
    // held thousands would otherwise leave the daemon that much larger.
    if (mostOpen_ >= kManyHandles) {
        malloc_trim(0);
    }
}

NTSTATUS ServedClient::Open(std::u16string_view path, ACCESS_MASK access, host::client::Handle* handle,
                            ULONG shareAccess)
{
    NTSTATUS status = RequireDriverDevice(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Every handle costs the daemon memory: one connection, and one user's
    // connections together, hold only so many.
    if (opens_.size() >= hub_.limits.handlesPerConnection ||
        !hub_.handles.Reserve(id_, Bound(hub_.limits.handlesPerUser))) {
        return STATUS_QUOTA_EXCEEDED;
    }
    std::lock_guard gate(hub_.unmountGate);
    status = process_.Open(path, access, handle, shareAccess);
    if (!NT_SUCCESS(status)) {
        hub_.handles.Unreserve(id_);
        return status;
    }
    std::u16string device = DeviceBehind(process_, path);
    opens_[*handle] = device;
    mostOpen_ = std::max(mostOpen_, opens_.size());
    hub_.handles.Add(id_, *handle, std::move(device));
    return status;
}

size_t ServedClient::Bound(size_t perUser) const
{
    return process_.identity()->IsAdministrator() ? ServingLimits::kNone : perUser;
}

// The disk an unmount request names, as the driver would find it: by the
// client's own view of the name, and, for an administrator (whom the driver
// lets unmount any user's disk by its letter), by the links of every user's
// disk of that name. Nothing when the record would not reach the driver's
// lookup or the name leads to no disk.
std::vector<std::u16string> ServedClient::DisksNamedBy(ULONG code, const std::vector<uint8_t>& input)
{
    std::u16string mountPoint;
    if (code == IOCTL_MAROVEL_UNMOUNT_DRIVE) {
        if (input.size() < MAROVEL_DRIVE_UNMOUNT_SIZE ||
            RecordFrom<MAROVEL_DRIVE_UNMOUNT_REQUEST>(input).Size < MAROVEL_DRIVE_UNMOUNT_SIZE) {
            return {};
        }
        mountPoint = DriveMountPoint(RecordFrom<MAROVEL_DRIVE_UNMOUNT_REQUEST>(input).DriveLetter);
    } else {
        auto record = RecordFrom<MAROVEL_VOLUME_UNMOUNT_REQUEST>(input);
        if (input.size() < MAROVEL_VOLUME_UNMOUNT_SIZE || record.Size < MAROVEL_VOLUME_UNMOUNT_SIZE) {
            return {};
        }
        size_t length = 0;
        while (length < MAROVEL_PATH_CHARS && record.MountPoint[length] != u'\0') {
            ++length;
        }
        mountPoint.assign(record.MountPoint, length);
    }
    std::vector<std::u16string> disks{DeviceBehind(process_, mountPoint)};
    if (process_.identity()->IsAdministrator()) {
        for (const LedgerEntry& entry : hub_.ledger.FindAll(mountPoint)) {
            disks.push_back(DeviceBehind(process_, LinkOf(entry.mountPoint, entry.sessionUid)));
        }
    }
    return disks;
}

// An unmount of a disk that clients of this host hold open would make the
// driver try to lock the volume 200 times, 100 ms apart, and the control
// device serves nobody else meanwhile. The driver would then answer
// STATUS_ACCESS_DENIED (the lock is refused while anyone else has the
// volume open, and so is anyone's unmount of a disk not theirs): that
// answer is given here at once, and the request never reaches the driver.
// The gate keeps new handles off the disk until the driver has answered,
// so the driver's first attempt to lock it succeeds.
NTSTATUS ServedClient::Unmount(host::client::Handle handle, ULONG code, const std::vector<uint8_t>& request,
                               const void* input, ULONG inputLength, void* output, ULONG outputLength,
                               ULONG_PTR* reported)
{
    std::lock_guard gate(hub_.unmountGate);
    auto open = opens_.find(handle);
    if (open != opens_.end() && SameName(open->second, kControlDevice)) {
        for (const std::u16string& disk : DisksNamedBy(code, request)) {
            if (hub_.handles.CountFor(disk) != 0) {
                answeredHeld_ = true;
                return STATUS_ACCESS_DENIED;
            }
        }
    }
    return process_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, reported);
}

// An ordinary user's mounts each hold image descriptors and memory, and
// each drive letter is one of the few the whole machine has: a mount over
// the user's share is refused before it reaches the driver.
NTSTATUS ServedClient::Mount(host::client::Handle handle, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, ULONG_PTR* reported, host::client::CacheMode cacheMode)
{
    auto open = opens_.find(handle);
    if (!process_.identity()->IsAdministrator() && open != opens_.end() && SameName(open->second, kControlDevice)) {
        if (!hub_.ledger.ReserveMount(peer_.uid, code == IOCTL_MAROVEL_MOUNT_DRIVE, hub_.limits.mountsPerUser,
                                      hub_.limits.lettersPerUser)) {
            return STATUS_QUOTA_EXCEEDED;
        }
        reservedMount_ = true;
    }
    // The driver opens the image as this client; the mode rides on the
    // client's identity for this one request (host::client::Process).
    return process_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, reported, cacheMode);
}

// A client of the daemon opens the driver's devices (the control device,
// the disks, their volumes) and nothing else. The host's files and drives
// are the user's own through Linux already; served by a daemon that may run
// as root they would only add what a client could do there (hold its
// descriptors, share-lock other users' images, reach the host's FIFOs and
// devices). The name is resolved as the open would resolve it, for the
// client; only the driver makes links, so it cannot lead elsewhere by the
// time of the open.
NTSTATUS ServedClient::RequireDriverDevice(std::u16string_view path)
{
    std::u16string driver;
    std::u16string remaining;
    NTSTATUS status = process_.QueryDeviceDriver(path, &driver, &remaining);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return SameName(driver, kDriverName) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

host::client::CacheMode ServedClient::ImageCacheOf(protocol::CacheMode asked) const
{
    return asked == protocol::CacheMode::None        ? host::client::CacheMode::None
           : asked == protocol::CacheMode::Writeback ? host::client::CacheMode::Writeback
                                                     : hub_.defaultCache;
}

NTSTATUS ServedClient::DeviceIoControl(host::client::Handle handle, ULONG code, const void* input, ULONG inputLength,
                                       void* output, ULONG outputLength, ULONG_PTR* information,
                                       protocol::CacheMode cacheMode, protocol::KeySource keySource)
{
    const bool mount = code == IOCTL_MAROVEL_MOUNT_DRIVE || code == IOCTL_MAROVEL_MOUNT_VOLUME;
    if (!mount && (cacheMode != protocol::CacheMode::Default || keySource != protocol::KeySource::Unknown)) {
        // Only a mount opens an image and takes a key; a mode or a source
        // anywhere else is a client's mistake, told rather than ignored.
        if (information != nullptr) {
            *information = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    const host::client::CacheMode imageCache = ImageCacheOf(cacheMode);
    // The output may overwrite the input (as METHOD_BUFFERED callers often
    // arrange), so keep what the ledger needs first: of a mount, the fields
    // it records (never the key), of an unmount (which carries none), the
    // record.
    std::optional<MountAsked> asked;
    std::vector<uint8_t> request;
    if (input != nullptr && MAROVEL_IOCTL_CARRIES_KEY(code)) {
        asked = MountAskedOf(code, {static_cast<const uint8_t*>(input), inputLength});
    } else if (input != nullptr && MAROVEL_IOCTL_MOUNTS_OR_UNMOUNTS(code)) {
        const uint8_t* bytes = static_cast<const uint8_t*>(input);
        request.assign(bytes, bytes + inputLength);
    }
    // A plain source for an encrypted mount, or a key for a plain one, is
    // not a label the listing could show truthfully.
    if (mount && keySource != protocol::KeySource::Unknown &&
        (keySource == protocol::KeySource::Plain) == (asked && asked->encrypted)) {
        if (information != nullptr) {
            *information = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    ULONG_PTR reported = 0;
    NTSTATUS status = STATUS_SUCCESS;
    answeredHeld_ = false;
    if (code == IOCTL_MAROVEL_UNMOUNT_DRIVE || code == IOCTL_MAROVEL_UNMOUNT_VOLUME) {
        status = Unmount(handle, code, request, input, inputLength, output, outputLength, &reported);
    } else if (mount) {
        status = Mount(handle, code, input, inputLength, output, outputLength, &reported, imageCache);
    } else {
        status = process_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, &reported);
    }
    if (information != nullptr) {
        *information = reported;
    }
    if (NT_SUCCESS(status) && asked) {
        ObserveMount(code, *asked, output, reported, imageCache, keySource);
    }
    if (NT_SUCCESS(status) && !request.empty()) {
        ObserveUnmount(code, request);
    }
    if (reservedMount_) {
        hub_.ledger.EndReservation(peer_.uid, code == IOCTL_MAROVEL_MOUNT_DRIVE);
        reservedMount_ = false;
    }
    return status;
}

// Where the new mount's link is: an ordinary user's own DOS-device names
// hold some of that user's links (the driver decides which), the global ones
// the rest. The disk's size, as the driver answers for it, and its image as
// this client may look at it.
MountFacts ServedClient::FactsOf(std::u16string_view mountPoint, std::u16string_view image, bool encrypted,
                                 host::client::CacheMode cacheMode, protocol::KeySource keySource)
{
    MountFacts facts;
    facts.cacheMode = cacheMode == host::client::CacheMode::Writeback ? protocol::CacheMode::Writeback
                                                                      : protocol::CacheMode::None;
    facts.image = LookAtImage(image, encrypted, keySource, *process_.identity());
    const host::client::Identity& self = *process_.identity();
    std::u16string target;
    if (!self.IsAdministrator() && NT_SUCCESS(process_.QuerySymbolicLink(LinkOf(mountPoint, self.uid), &target))) {
        facts.sessionUid = self.uid;
    }
    std::u16string disk(mountPoint);
    while (!disk.empty() && disk.back() == u'\\') {
        disk.pop_back();
    }
    host::client::Handle handle = 0;
    // A handle on the disk, for a moment: kept apart from unmounts as the
    // clients' are (Unmount).
    std::lock_guard gate(hub_.unmountGate);
    if (NT_SUCCESS(process_.Open(disk, FILE_READ_DATA, &handle))) {
        GET_LENGTH_INFORMATION length{};
        ULONG_PTR reported = 0;
        if (NT_SUCCESS(process_.DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length),
                                                &reported)) &&
            reported == sizeof(length) && length.Length.QuadPart >= 0) {
            facts.size = static_cast<uint64_t>(length.Length.QuadPart);
        }
        (void)process_.Close(handle);
    }
    return facts;
}

void ServedClient::ForgetUnlinked(std::u16string_view mountPoint)
{
    // Only a link that is not there is gone: one this client may not look at
    // (another user's own names) may still be.
    hub_.ledger.ForgetUnlinked(mountPoint, [&](const LedgerEntry& entry) {
        std::u16string target;
        NTSTATUS status = process_.QuerySymbolicLink(LinkOf(entry.mountPoint, entry.sessionUid), &target);
        return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
    });
}

void ServedClient::ObserveMount(ULONG code, const MountAsked& asked, const void* output, ULONG_PTR information,
                                host::client::CacheMode cacheMode, protocol::KeySource keySource)
{
    const Owner owner{peer_.uid, peer_.user};
    if (code == IOCTL_MAROVEL_MOUNT_DRIVE) {
        const std::u16string mountPoint = DriveMountPoint(asked.driveLetter);
        hub_.ledger.RecordDriveMount(asked, owner,
                                     FactsOf(mountPoint, asked.image, asked.encrypted, cacheMode, keySource));
    } else if (code == IOCTL_MAROVEL_MOUNT_VOLUME && output != nullptr) {
        const char16_t* name = static_cast<const char16_t*>(output);
        size_t chars = information / sizeof(char16_t);
        while (chars > 0 && name[chars - 1] == u'\0') {
            --chars;
        }
        const std::u16string mountPoint(name, chars);
        hub_.ledger.RecordVolumeMount(asked, mountPoint, owner,
                                      FactsOf(mountPoint, asked.image, asked.encrypted, cacheMode, keySource));
    }
}

void ServedClient::ObserveUnmount(ULONG code, const std::vector<uint8_t>& input)
{
    if (code == IOCTL_MAROVEL_UNMOUNT_DRIVE) {
        ForgetUnlinked(DriveMountPoint(RecordFrom<MAROVEL_DRIVE_UNMOUNT_REQUEST>(input).DriveLetter));
    } else if (code == IOCTL_MAROVEL_UNMOUNT_VOLUME) {
        auto record = RecordFrom<MAROVEL_VOLUME_UNMOUNT_REQUEST>(input);
        size_t length = 0;
        while (length < MAROVEL_PATH_CHARS && record.MountPoint[length] != u'\0') {
            ++length;
        }
        ForgetUnlinked(std::u16string_view(record.MountPoint, length));
    }
}

NTSTATUS ServedClient::Read(host::client::Handle handle, ULONGLONG offset, void* buffer, ULONG length,
                            ULONG_PTR* information)
{
    return process_.Read(handle, offset, buffer, length, information);
}

NTSTATUS ServedClient::Write(host::client::Handle handle, ULONGLONG offset, const void* buffer, ULONG length,
                             ULONG_PTR* information)
{
    return process_.Write(handle, offset, buffer, length, information);
}

NTSTATUS ServedClient::Close(host::client::Handle handle)
{
    NTSTATUS status = process_.Close(handle);
    if (NT_SUCCESS(status)) {
        opens_.erase(handle);
        hub_.handles.Remove(id_, handle);
    }
    return status;
}

NTSTATUS ServedClient::Flush(host::client::Handle handle)
{
    auto open = opens_.find(handle);
    if (open == opens_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // The disk behind the handle, as this client sees the mounts, then the
    // image file the ledger recorded for it.
    for (const protocol::MountRecord& mount : ListMounts()) {
        if (!SameName(host::client::FromUtf8(mount.device), open->second)) {
            continue;
        }
        std::optional<LedgerEntry> entry = hub_.ledger.Find(host::client::FromUtf8(mount.mountPoint), mount.sessionUid);
        if (!entry || !entry->fileKnown) {
            break;
        }
        return process_.FlushHeldFile(handle, entry->fileDevice, entry->fileInode);
    }
    // Not a disk whose image this host knows (the control device, a disk
    // mounted by another program): the platform answers a flush the device
    // does not serve so.
    return STATUS_INVALID_DEVICE_REQUEST;
}

std::vector<protocol::MountRecord> ServedClient::ListMounts()
{
    const host::client::Identity& viewer = *process_.identity();
    std::vector<protocol::MountRecord> mounts = SurveyMounts(hub_, process_);
    for (protocol::MountRecord& mount : mounts) {
        if (!MaySeeDetails(viewer, mount)) {
            Withhold(&mount);
        }
    }
    return mounts;
}

std::vector<protocol::Holder> ServedClient::Holders(std::u16string_view path)
{
    const host::client::Identity& viewer = *process_.identity();
    const std::u16string device = DeviceBehind(process_, path);
    // The disk as the caller's survey shows it: by its device, or, for a
    // name that is no link in the caller's own view (an administrator
    // asking about an ordinary user's drive letter), by its mount point.
    const std::u16string mountPoint = device + u"\\";
    for (const protocol::MountRecord& mount : SurveyMounts(hub_, process_)) {
        if (SameName(host::client::FromUtf8(mount.device), device) ||
            SameName(host::client::FromUtf8(mount.mountPoint), mountPoint)) {
            if (!MaySeeDetails(viewer, mount)) {
                return {};
            }
            return hub_.handles.HoldersOf(host::client::FromUtf8(mount.device));
        }
    }
    return {};
}

}  // namespace marovel::serving
