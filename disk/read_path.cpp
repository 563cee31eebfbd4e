// Read path. PASSIVE_LEVEL, on the disk's work item, no lock held on entry;
// takes the disk's wait lock itself, from the range check to the last read,
// because the seek and the reads share the image handle's current position.
//
// A read of any offset and length inside the disk reads the whole 4096-byte
// blocks that cover it into one span buffer, decrypts them one at a time on
// an encrypted disk, and delivers exactly the requested bytes.
#include "driver/driver_routines.h"

#define BLOCK_BYTES MAROVEL_BLOCK_BYTES

// Reads the span from the current position. A read that returns nothing ends
// the filling early, and so does one that ends inside a block: the file ends
// there (a disk whose length is not whole blocks), and a further non-cached
// read from that unaligned position would be refused. The bytes no read
// reached are delivered as zeros, never as what the pool left in the buffer.
static NTSTATUS FillSpan(PMAROVEL_DEVICE_EXTENSION Context, PUCHAR Span, ULONG SpanSize, PIO_STATUS_BLOCK IoStatus)
{
    PAGED_CODE();

    ULONG filled = 0;
    NTSTATUS status;
    do {
        status = ZwReadFile(Context->ImageHandle, NULL, NULL, NULL, IoStatus, Span + filled, SpanSize - filled, NULL,
                            NULL);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (IoStatus->Information == 0) {
            break;
        }
        filled += (ULONG)IoStatus->Information;
    } while (filled < SpanSize && (filled % BLOCK_BYTES) == 0);

    if (filled < SpanSize) {
        RtlZeroMemory(Span + filled, SpanSize - filled);
    }
    return status;
}

// Decrypts the span block by block, each under the IV of its disk offset,
// into the disk's block buffer, and copies out the part of the requested
// range each block holds. The Lock is held.
static NTSTATUS DecryptSpan(PMAROVEL_DEVICE_EXTENSION Context, PUCHAR Span, LONGLONG AlignedStart,
                            ULONG IntraBlockOffset, ULONG SpanSize, ULONG Length, PUCHAR Buffer)
{
    PAGED_CODE();

    PUCHAR block = Context->BlockBuffer;
    UCHAR iv[16];
    ULONG processed = 0;
    ULONG delivered = 0;
    ULONG rangeEnd = IntraBlockOffset + Length;  // from the start of the span
    NTSTATUS status = STATUS_SUCCESS;

    do {
        DeriveBlockIv(AlignedStart + processed, Context->IvSeed, iv);
        ULONG produced = 0;
        status = CryptBlock(Context, FALSE, iv, sizeof(iv), Span + processed, BLOCK_BYTES, block, BLOCK_BYTES,
                            &produced);
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG blockStart = processed;
        processed += produced;

        ULONG copyFrom = (blockStart == 0) ? IntraBlockOffset : blockStart;
        ULONG copyTo = (processed < rangeEnd) ? processed : rangeEnd;
        if (copyTo > copyFrom) {
            RtlCopyMemory(Buffer + delivered, block + (copyFrom - blockStart), copyTo - copyFrom);
            delivered += copyTo - copyFrom;
        }
    } while (processed < SpanSize);

    // The block buffer keeps the last plain text until the next transfer or
    // the unbind, which wipes it; it is the disk's own, never freed meanwhile.
    return status;
}

static NTSTATUS ReadLocked(PMAROVEL_DEVICE_EXTENSION Context, PUCHAR Buffer, LONGLONG Offset, ULONG Length)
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

    LONGLONG alignedStart;
    ULONG intraBlockOffset;
    ULONG spanSize;
    NTSTATUS status = ComputeSpan(Offset, Length, &alignedStart, &intraBlockOffset, &spanSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    IO_STATUS_BLOCK ioStatus;
    status = SeekImage(Context, alignedStart, &ioStatus);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PUCHAR span = (PUCHAR)ExAllocatePoolWithTag(PagedPool, spanSize, MAROVEL_TAG_SPAN);
    if (span == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    status = FillSpan(Context, span, spanSize, &ioStatus);
    if (NT_SUCCESS(status)) {
        if (Context->Encrypted) {
            status = DecryptSpan(Context, span, alignedStart, intraBlockOffset, spanSize, Length, Buffer);
        } else {
            RtlCopyMemory(Buffer, span + intraBlockOffset, Length);
        }
    }

    ExFreePoolWithTag(span, MAROVEL_TAG_SPAN);
    return status;
}

// Reads Length bytes of the disk at *Offset into Buffer. On success the
// count is Length; a failed read reports no data, so the count stays 0.
NTSTATUS ReadDisk(PMAROVEL_DEVICE_EXTENSION Context, PVOID Buffer, LONGLONG* Offset, ULONG Length,
                  PULONG_PTR Information)
{
    PAGED_CODE();

    // A read sent to the control device.
    if (!Context->IsDisk) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    WdfWaitLockAcquire(Context->Lock, NULL);
    NTSTATUS status = ReadLocked(Context, (PUCHAR)Buffer, *Offset, Length);
    WdfWaitLockRelease(Context->Lock);

    if (NT_SUCCESS(status) && Information != NULL) {
        *Information = Length;
    }
    return status;
}
