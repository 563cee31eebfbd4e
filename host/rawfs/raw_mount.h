// Mounting raw volumes, as the platform's raw file system does: the first
// open of a disk on which no file system is mounted mounts a raw volume
// through the disk's VPB, and the create then goes to the volume. The raw
// file-system driver \FileSystem\RawDisk is made on first use. The I/O
// manager calls these; nothing else does.
#pragma once

#include "io.h"
#include "host/io/device_objects.h"
#include "host/ob/object.h"

namespace host::rawfs {

// The volume device a create of `disk` (a device with a VPB) goes to: the
// volume mounted on it or, for a FILE_DEVICE_DISK with nothing mounted, a raw
// volume mounted now. *volume receives a reference; it stays empty for a
// device on which nothing mounts, whose creates go to the device itself.
// STATUS_NO_SUCH_DEVICE for a deleted disk, STATUS_UNRECOGNIZED_VOLUME for a
// storage device other than a disk; a failure to make the volume is
// passed up. PASSIVE_LEVEL.
NTSTATUS VolumeForOpen(PDEVICE_OBJECT disk, ob::Ref<io::DeviceHost>* volume);

// The disk is being deleted: the volume mounted on it is dismounted, and its
// device deleted now when nothing is open on it, else with its last file
// object. PASSIVE_LEVEL.
void DiskDeleted(PDEVICE_OBJECT disk);

}  // namespace host::rawfs
