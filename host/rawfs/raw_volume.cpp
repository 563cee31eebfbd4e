// A raw volume's state: its opens, its lock and its dismount.
#include "host/rawfs/raw_volume.h"

#include <new>
#include <type_traits>

namespace host::rawfs {
namespace {

// An unlock from a file object that holds no lock.
constexpr NTSTATUS STATUS_NOT_LOCKED = static_cast<NTSTATUS>(0xC000002AL);

}  // namespace

// The device's extension is freed as plain memory when its last reference
// goes, without running a destructor.
static_assert(std::is_trivially_destructible_v<RawVolume>);

std::mutex& RawVolume::MountLock()
{
    // Never destroyed: volumes may close on threads still running at exit.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

RawVolume* RawVolume::Create(PDEVICE_OBJECT volume, PDEVICE_OBJECT disk)
{
    auto* record = new (volume->DeviceExtension) RawVolume();
    record->self_ = volume;
    record->disk_ = disk;
    record->vpb_ = disk->Vpb;
    return record;
}

RawVolume* RawVolume::Of(PDEVICE_OBJECT volume)
{
    return static_cast<RawVolume*>(volume->DeviceExtension);
}

NTSTATUS RawVolume::OpenLocked(PFILE_OBJECT file)
{
    if (dismounted()) {
        return STATUS_VOLUME_DISMOUNTED;
    }
    if (locker_ != nullptr) {
        return STATUS_ACCESS_DENIED;
    }
    ++opens_;
    vpb_->ReferenceCount = static_cast<ULONG>(opens_);
    file->FsContext = this;
    return STATUS_SUCCESS;
}

void RawVolume::CleanupLocked(PFILE_OBJECT file)
{
    if (locker_ != file) {
        return;
    }
    locker_ = nullptr;
    if (vpb_ != nullptr) {
        vpb_->Flags &= ~VPB_LOCKED;
    }
}

bool RawVolume::CloseLocked(PFILE_OBJECT file)
{
    if (!Owns(file)) {
        return false;
    }
    file->FsContext = nullptr;
    --opens_;
    if (vpb_ != nullptr) {
        vpb_->ReferenceCount = static_cast<ULONG>(opens_);
    }
    return DueForDeletionLocked();
}

NTSTATUS RawVolume::LockLocked(PFILE_OBJECT file)
{
    if (dismounted()) {
        return STATUS_VOLUME_DISMOUNTED;
    }
    if (!Owns(file)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller's own open is the one allowed.
    if (locker_ != nullptr || opens_ > 1) {
        return STATUS_ACCESS_DENIED;
    }
    locker_ = file;
    vpb_->Flags |= VPB_LOCKED;
    return STATUS_SUCCESS;
}

NTSTATUS RawVolume::UnlockLocked(PFILE_OBJECT file)
{
    if (dismounted()) {
        return STATUS_VOLUME_DISMOUNTED;
    }
    if (!Owns(file)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (locker_ != file) {
        return STATUS_NOT_LOCKED;
    }
    CleanupLocked(file);
    return STATUS_SUCCESS;
}

bool RawVolume::DismountLocked()
{
    if (!dismounted()) {
        vpb_->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
        vpb_->DeviceObject = nullptr;
        vpb_->ReferenceCount = 0;
        vpb_ = nullptr;
        dismounted_.store(true, std::memory_order_release);
    }
    return DueForDeletionLocked();
}

// A dismounted volume goes with its last file object.
bool RawVolume::DueForDeletionLocked()
{
    if (deleted_ || !dismounted() || opens_ != 0) {
        return false;
    }
    deleted_ = true;
    return true;
}

}  // namespace host::rawfs
