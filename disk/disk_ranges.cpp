// Disk arithmetic: sizing a disk from its image, range checks and the block
// span of a read. Pure routines with no platform calls, any IRQL; every sum
// is formed so that it cannot wrap around.
#include "driver/driver_routines.h"

#define BLOCK_BYTES 4096ULL
#define BLOCK_MASK  (BLOCK_BYTES - 1)
// The largest span a 32-bit span size can describe: the last multiple of
// 4096 below 2^32.
#define MAX_SPAN_BYTES 0xFFFFF000ULL

// The size of the disk: Length when it is given and ends inside the file,
// else everything from DataOffset to the end of the file.
// STATUS_INVALID_PARAMETER when the data offset or the explicit range
// passes the end of the file (also when their sum passes the 64-bit range).
NTSTATUS SizeDisk(LONGLONG EndOfFile, ULONGLONG DataOffset, ULONGLONG Length, LONGLONG* DiskLength)
{
    if (EndOfFile < 0 || (ULONGLONG)EndOfFile < DataOffset) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONGLONG available = (ULONGLONG)EndOfFile - DataOffset;
    if (Length != 0) {
        if (Length > available) {
            return STATUS_INVALID_PARAMETER;
        }
        *DiskLength = (LONGLONG)Length;
        return STATUS_SUCCESS;
    }
    *DiskLength = (LONGLONG)available;
    return STATUS_SUCCESS;
}

// TRUE when Offset .. Offset + Length lies within 0 .. DiskLength; the range
// may end exactly at DiskLength.
BOOLEAN RangeInsideDisk(LONGLONG Offset, ULONG Length, LONGLONG DiskLength)
{
    if (Offset < 0 || DiskLength < 0 || Offset > DiskLength) {
        return FALSE;
    }
    return (ULONGLONG)Length <= (ULONGLONG)(DiskLength - Offset);
}

// The run of whole blocks covering Offset .. Offset + Length: its disk
// offset, where the first requested byte lies in its first block, and its
// size. STATUS_INVALID_PARAMETER when the size does not fit 32 bits.
NTSTATUS ComputeSpan(LONGLONG Offset, ULONG Length, LONGLONG* AlignedStart, ULONG* IntraBlockOffset, ULONG* SpanSize)
{
    ULONGLONG intra = (ULONGLONG)Offset & BLOCK_MASK;
    ULONGLONG end = intra + Length;
    if (end > MAX_SPAN_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    *AlignedStart = (LONGLONG)((ULONGLONG)Offset & ~BLOCK_MASK);
    *IntraBlockOffset = (ULONG)intra;
    *SpanSize = (ULONG)((end + BLOCK_MASK) & ~BLOCK_MASK);
    return STATUS_SUCCESS;
}
