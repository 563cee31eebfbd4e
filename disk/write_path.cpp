// Write path. PASSIVE_LEVEL, on the disk's work item, no lock held on entry;
// takes the disk's wait lock itself, from the range check to the last write,
// because the seek and the writes share the image handle's current position.
//
// Writes are whole blocks: offset and length are multiples of 4096. Each
// block is staged in the disk's block buffer, encrypted under its own IV or
// copied, and written at DataOffset + its disk offset; the image write never
// reads the caller's buffer directly. No pool memory is allocated here: the
// block buffer is the disk's, made at the bind, so that no 4 KiB block sits on
// the kernel stack while each write goes down through the drivers below.
#include "driver/driver_routines.h"

#define BLOCK_BYTES MAROVEL_BLOCK_BYTES
#define BLOCK_MASK  (BLOCK_BYTES - 1)

static NTSTATUS WriteLocked(PMAROVEL_DEVICE_EXTENSION Context, PUCHAR Buffer, LONGLONG Offset, ULONG Length,
                            PULONG Written)
{
    PAGED_CODE();

    if (Context->ImageHandle == NULL) {
        return STATUS_DELETE_PENDING;
    }
    if (!RangeInsideDisk(Offset, Length, Context->DiskLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Offset & BLOCK_MASK) != 0 || (Length & BLOCK_MASK) != 0) {
        return STATUS_INVALID_PARAMETER;
    }

    IO_STATUS_BLOCK ioStatus;
    NTSTATUS status = SeekImage(Context, Offset, &ioStatus);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The image is open for non-cached I/O, which transfers straight from
    // this buffer: it is page-aligned, as the file system's sectors need.
    PUCHAR block = Context->BlockBuffer;
    UCHAR iv[16];
    LONGLONG blockOffset = Offset;
    ULONG written = 0;
    do {
        if (Context->Encrypted) {
            // The IV follows the position on the disk, never in the file.
            DeriveBlockIv(blockOffset, Context->IvSeed, iv);
            ULONG produced = 0;
            status = CryptBlock(Context, TRUE, iv, sizeof(iv), Buffer + written, BLOCK_BYTES, block, BLOCK_BYTES,
                                &produced);
            if (!NT_SUCCESS(status)) {
                break;
            }
        } else {
            RtlCopyMemory(block, Buffer + written, BLOCK_BYTES);
        }

        status = ZwWriteFile(Context->ImageHandle, NULL, NULL, NULL, &ioStatus, block, BLOCK_BYTES, NULL, NULL);
        if (!NT_SUCCESS(status)) {
            break;
        }
        // A block written only in part would leave the next block's data and
        // IV at an offset that is not a block's: the image would be corrupted
        // and the caller told it succeeded. End the request with a failure.
        if (ioStatus.Information != BLOCK_BYTES) {
            status = STATUS_IO_DEVICE_ERROR;
            break;
        }
        blockOffset += BLOCK_BYTES;
        written += BLOCK_BYTES;
    } while (written < Length);

    if (NT_SUCCESS(status)) {
        *Written = written;
    }
    return status;
}

// Writes Length bytes from Buffer at disk offset *Offset. On success the
// count is the bytes written; on failure it stays 0. The read-only bit is
// not consulted: a read-only image is open for reading only, so its first
// write fails.
NTSTATUS WriteDisk(PMAROVEL_DEVICE_EXTENSION Context, PVOID Buffer, LONGLONG* Offset, ULONG Length,
                   PULONG_PTR Information)
{
    PAGED_CODE();

    // A write sent to the control device.
    if (!Context->IsDisk) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    ULONG written = 0;
    WdfWaitLockAcquire(Context->Lock, NULL);
    NTSTATUS status = WriteLocked(Context, (PUCHAR)Buffer, *Offset, Length, &written);
    WdfWaitLockRelease(Context->Lock);

    if (NT_SUCCESS(status) && Information != NULL) {
        *Information = written;
    }
    return status;
}
