// The image handle's current position. PASSIVE_LEVEL, with the disk's Lock
// held: the position is shared by every operation on the handle, so the
// caller holds the Lock from the seek to its last transfer.
#include "driver/driver_routines.h"

// Moves the image's current position to the file offset of a disk offset.
NTSTATUS SeekImage(PMAROVEL_DEVICE_EXTENSION Context, LONGLONG DiskOffset, PIO_STATUS_BLOCK IoStatus)
{
    PAGED_CODE();

    FILE_POSITION_INFORMATION position;
    position.CurrentByteOffset.QuadPart = Context->DataOffset + DiskOffset;
    return ZwSetInformationFile(Context->ImageHandle, IoStatus, &position, sizeof(position), FilePositionInformation);
}
