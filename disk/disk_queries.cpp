// Disk queries: the standard disk, CD-ROM and storage control requests that
// file systems and tools send. PASSIVE_LEVEL, on the disk's work item, with
// the disk's Lock held by the dispatcher, so no query runs beside a read, a
// write or teardown. Every answer comes from the context alone; the image
// is never touched. Every code here is METHOD_BUFFERED.
#include "driver/driver_routines.h"
#include "disk_ioctl.h"

// Fixed geometry: 16 tracks of 32 sectors of 4096 bytes, so a cylinder is
// 2 MiB; the exact size is what the length query reports.
#define TRACKS_PER_CYLINDER 16
#define SECTORS_PER_TRACK   32
#define BYTES_PER_SECTOR    4096
#define BYTES_PER_CYLINDER  (TRACKS_PER_CYLINDER * SECTORS_PER_TRACK * BYTES_PER_SECTOR)

static BOOLEAN IsReadOnly(PMAROVEL_DEVICE_EXTENSION Context)
{
    return (Context->MountFlags & MAROVEL_MOUNT_READ_ONLY) != 0;
}

static NTSTATUS AnswerGeometry(PMAROVEL_DEVICE_EXTENSION Context, PVOID OutputBuffer, ULONG OutputLength)
{
    if (OutputLength < sizeof(DISK_GEOMETRY) || OutputBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PDISK_GEOMETRY geometry = (PDISK_GEOMETRY)OutputBuffer;
    geometry->Cylinders.QuadPart = Context->DiskLength / BYTES_PER_CYLINDER;
    geometry->MediaType = FixedMedia;
    geometry->TracksPerCylinder = TRACKS_PER_CYLINDER;
    geometry->SectorsPerTrack = SECTORS_PER_TRACK;
    geometry->BytesPerSector = BYTES_PER_SECTOR;
    return STATUS_SUCCESS;
}

static NTSTATUS AnswerLength(PMAROVEL_DEVICE_EXTENSION Context, PVOID OutputBuffer, ULONG OutputLength)
{
    if (OutputLength < sizeof(GET_LENGTH_INFORMATION) || OutputBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ((PGET_LENGTH_INFORMATION)OutputBuffer)->Length.QuadPart = Context->DiskLength;
    return STATUS_SUCCESS;
}

static NTSTATUS AnswerMediaTypes(PMAROVEL_DEVICE_EXTENSION Context, PVOID OutputBuffer, ULONG OutputLength)
{
    if (OutputLength < sizeof(GET_MEDIA_TYPES) || OutputBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PGET_MEDIA_TYPES types = (PGET_MEDIA_TYPES)OutputBuffer;
    types->DeviceType = FILE_DEVICE_DISK;
    types->MediaInfoCount = 1;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.Cylinders.QuadPart = Context->DiskLength / BYTES_PER_CYLINDER;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.MediaType = (STORAGE_MEDIA_TYPE)FixedMedia;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.TracksPerCylinder = TRACKS_PER_CYLINDER;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.SectorsPerTrack = SECTORS_PER_TRACK;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.BytesPerSector = BYTES_PER_SECTOR;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.NumberMediaSides = 1;
    types->MediaInfo[0].DeviceSpecific.DiskInfo.MediaCharacteristics = IsReadOnly(Context) ? MEDIA_READ_ONLY
                                                                                           : MEDIA_READ_WRITE;
    return STATUS_SUCCESS;
}

// Answers one query. The count is the size of the answer, also when the
// buffer was too small (then nothing is written): the size that would have
// been enough.
NTSTATUS HandleDiskRequest(PMAROVEL_DEVICE_EXTENSION Context, ULONG IoControlCode, PVOID InputBuffer, ULONG InputLength,
                           PVOID OutputBuffer, ULONG OutputLength, PULONG_PTR Information)
{
    PAGED_CODE();

    // Teardown has closed the image: the disk is going away.
    if (Context->ImageHandle == NULL) {
        return STATUS_DELETE_PENDING;
    }

    NTSTATUS status;
    ULONG_PTR count = 0;
    switch (IoControlCode) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY:
        status = AnswerGeometry(Context, OutputBuffer, OutputLength);
        count = sizeof(DISK_GEOMETRY);
        break;
    case IOCTL_DISK_GET_LENGTH_INFO:
        status = AnswerLength(Context, OutputBuffer, OutputLength);
        count = sizeof(GET_LENGTH_INFORMATION);
        break;
    case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
        status = AnswerMediaTypes(Context, OutputBuffer, OutputLength);
        count = sizeof(GET_MEDIA_TYPES);
        break;
    case IOCTL_DISK_IS_WRITABLE: status = IsReadOnly(Context) ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS; break;
    case IOCTL_DISK_VERIFY:
        if (InputLength < sizeof(VERIFY_INFORMATION)) {
            status = STATUS_BUFFER_TOO_SMALL;
            count = sizeof(VERIFY_INFORMATION);
        } else {
            // Nothing is verified and no data is returned; the count is the
            // verified length, but a buffered completion copies back as many
            // bytes as the count says, so it never exceeds the output.
            ULONG length = ((PVERIFY_INFORMATION)InputBuffer)->Length;
            status = STATUS_SUCCESS;
            count = (length <= OutputLength) ? length : OutputLength;
        }
        break;
    case IOCTL_DISK_SET_PARTITION_INFO:
        if (InputLength < sizeof(SET_PARTITION_INFORMATION)) {
            status = STATUS_INVALID_PARAMETER;
            count = sizeof(SET_PARTITION_INFORMATION);
        } else {
            status = IsReadOnly(Context) ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
        }
        break;
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_CDROM_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL: status = STATUS_SUCCESS; break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }

    if (Information != NULL) {
        *Information = count;
    }
    return status;
}
