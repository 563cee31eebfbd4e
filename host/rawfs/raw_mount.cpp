// Mounting raw volumes on disks, and taking them away with their disk.
#include "host/rawfs/raw_mount.h"

#include <mutex>

#include "host/io/driver_objects.h"
#include "host/rawfs/raw_dispatch.h"
#include "host/rawfs/raw_volume.h"

namespace host::rawfs {
namespace {

constexpr NTSTATUS kStatusUnrecognizedVolume = static_cast<NTSTATUS>(0xC000014FL);  // STATUS_UNRECOGNIZED_VOLUME

// \FileSystem\RawDisk, once made. Mount lock.
PDRIVER_OBJECT rawDisk = nullptr;

NTSTATUS NTAPI InitializeRawDisk(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    InstallDispatch(driver);
    rawDisk = driver;
    return STATUS_SUCCESS;
}

// The raw file-system driver, made on first use; it stays loaded. Mount lock
// held.
NTSTATUS RawDiskDriverLocked(PDRIVER_OBJECT* driver)
{
    if (rawDisk == nullptr) {
        NTSTATUS status = io::CreateDriver(u"\\FileSystem\\RawDisk", InitializeRawDisk);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *driver = rawDisk;
    return STATUS_SUCCESS;
}

// Makes a raw volume device for the disk and mounts it through the disk's
// VPB. Mount lock held.
NTSTATUS MountLocked(PDEVICE_OBJECT disk, PDEVICE_OBJECT* mounted)
{
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = RawDiskDriverLocked(&driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT volume = nullptr;
    status = io::CreateDevice(driver, sizeof(RawVolume), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, nullptr,
                              &volume);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The I/O manager builds a volume handle's transfers by the volume's I/O
    // flags, so taking the disk's gives the disk the buffers it expects (an
    // MDL for direct I/O); the disk's stack gets one location more.
    PDEVICE_OBJECT top = io::TopOfStack(disk);
    volume->Flags |= top->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    volume->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    volume->AlignmentRequirement = top->AlignmentRequirement;
    volume->SectorSize = disk->SectorSize;
    RawVolume::Create(volume, disk);

    PVPB vpb = disk->Vpb;
    vpb->DeviceObject = volume;
    vpb->RealDevice = disk;
    vpb->ReferenceCount = 0;
    vpb->Flags = (vpb->Flags & ~VPB_LOCKED) | VPB_MOUNTED;
    volume->Flags &= ~DO_DEVICE_INITIALIZING;
    *mounted = volume;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VolumeForOpen(PDEVICE_OBJECT disk, ob::Ref<io::DeviceHost>* volume)
{
    std::lock_guard guard(RawVolume::MountLock());
    PVPB vpb = disk->Vpb;
    if ((vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject != nullptr) {
        *volume = ob::Ref<io::DeviceHost>::Share(io::DeviceHost::From(vpb->DeviceObject, "the I/O manager"));
        return STATUS_SUCCESS;
    }
    if (disk->DeviceType != FILE_DEVICE_DISK) {
        // Divergence: the platform's raw file system mounts on these too
        // (RawCdRom, RawTape). The host has only RawDisk, and says that no
        // file system recognises the volume, as the platform does for a
        // volume nothing mounts on; a client's open is refused, not a stop.
        return kStatusUnrecognizedVolume;
    }
    if (io::DeviceHost::From(disk, "the I/O manager")->deleted()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PDEVICE_OBJECT mounted = nullptr;
    NTSTATUS status = MountLocked(disk, &mounted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *volume = ob::Ref<io::DeviceHost>::Share(io::DeviceHost::From(mounted, "the raw file system"));
    return STATUS_SUCCESS;
}

void DiskDeleted(PDEVICE_OBJECT disk)
{
    PDEVICE_OBJECT volume = nullptr;
    bool deleteVolume = false;
    {
        std::lock_guard guard(RawVolume::MountLock());
        PVPB vpb = disk->Vpb;
        if (rawDisk == nullptr || !(vpb->Flags & VPB_MOUNTED) || vpb->DeviceObject == nullptr ||
            vpb->DeviceObject->DriverObject != rawDisk) {
            return;
        }
        volume = vpb->DeviceObject;
        deleteVolume = RawVolume::Of(volume)->DismountLocked();
    }
    if (deleteVolume) {
        io::DeleteDevice(volume);
    }
}

}  // namespace host::rawfs
