// A raw volume: what the raw file system knows of one volume it mounted on a
// disk. The record lives in the volume device's extension, so it lasts as
// long as the device's memory (the file objects opened on the volume hold it).
//
// Every raw volume's state and the VPBs the volumes are mounted through are
// guarded by one lock, the raw file system's mount lock: opens, closes, locks
// and dismounts are rare next to transfers. Transfers only read whether the
// volume is dismounted, which is kept atomically for them. The lock is never
// held while another driver runs.
#pragma once

#include <atomic>
#include <mutex>

#include "io.h"

namespace host::rawfs {

class RawVolume {
public:
    // The lock that guards every raw volume and the VPB it is mounted through.
    static std::mutex& MountLock();

    // Builds the record in the extension of `volume`, a new device of the raw
    // file system, mounted through the VPB of `disk`. Mount lock held.
    static RawVolume* Create(PDEVICE_OBJECT volume, PDEVICE_OBJECT disk);
    // The record of a raw volume device.
    static RawVolume* Of(PDEVICE_OBJECT volume);

    PDEVICE_OBJECT device() const { return self_; }
    PDEVICE_OBJECT disk() const { return disk_; }
    bool dismounted() const { return dismounted_.load(std::memory_order_acquire); }
    // Whether the file object was opened on this volume.
    bool Owns(PFILE_OBJECT file) const { return file != nullptr && file->FsContext == this; }

    // The rest: mount lock held.

    // A create of the volume: refused once it is dismounted
    // (STATUS_VOLUME_DISMOUNTED) and while it is locked (STATUS_ACCESS_DENIED).
    NTSTATUS OpenLocked(PFILE_OBJECT file);
    // The file object's handle is gone: a lock it holds ends.
    void CleanupLocked(PFILE_OBJECT file);
    // The file object is gone. True when the volume device is now to be
    // deleted (the caller does so once the lock is dropped).
    bool CloseLocked(PFILE_OBJECT file);

    // FSCTL_LOCK_VOLUME: refused while any other file object is open on the
    // volume or when it is already locked.
    NTSTATUS LockLocked(PFILE_OBJECT file);
    // FSCTL_UNLOCK_VOLUME by the file object holding the lock.
    NTSTATUS UnlockLocked(PFILE_OBJECT file);
    // Takes the volume off its disk: the disk's VPB shows nothing mounted, so
    // the next open mounts afresh; this volume refuses all but cleanup and
    // close from now on. True when the volume device is now to be deleted.
    bool DismountLocked();

private:
    RawVolume() = default;
    bool DueForDeletionLocked();

    PDEVICE_OBJECT self_ = nullptr;
    PDEVICE_OBJECT disk_ = nullptr;
    PVPB vpb_ = nullptr;                   // the disk's VPB while mounted, then NULL
    LONG opens_ = 0;                       // file objects created and not yet closed
    PFILE_OBJECT locker_ = nullptr;        // the file object holding the lock
    std::atomic<bool> dismounted_{false};  // written under the lock, read by transfers
    bool deleted_ = false;                 // the volume device was deleted
};

}  // namespace host::rawfs
