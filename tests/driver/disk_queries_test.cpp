// The standard disk queries a file system asks of a disk.
#include <gtest/gtest.h>

#include <cstring>

#include "disk_ioctl.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

using DiskQueries = DiskTest;

// A cylinder here is 16 tracks of 32 sectors of 4096 bytes, which is 2097152 bytes. Partial
// cylinders are dropped: 10485760 bytes give 5, 3145728 give 1 and not 1.5, and 1048576 give 0.
// The geometry therefore can't tell the size of a small disk, and the length query has to return
// the exact byte count.
TEST_F(DiskQueries, ReportGeometryLengthAndMediaOfTheDisk)
{
    struct Case {
        uint64_t bytes;
        LONGLONG cylinders;
    } cases[] = {{10485760, 5}, {3145728, 1}, {1048576, 0}};
    for (const Case& c : cases) {
        Image image = MakeImage(c.bytes);
        MountOnE(image);

        // Both codes must give the same answer, so a change to one of them has to keep the other
        // in step.
        for (ULONG code : {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_CDROM_GET_DRIVE_GEOMETRY}) {
            DISK_GEOMETRY geometry;
            // The fill pattern makes a field that the driver left unset show up as a wrong value
            // instead of a plausible zero.
            std::memset(&geometry, 0xCC, sizeof(geometry));
            Reply reply = Query(code, nullptr, 0, &geometry, sizeof(geometry));
            ASSERT_NT_SUCCESS(reply.status);
            // An 8-byte cylinder count and four 4-byte fields make up the 24 bytes.
            EXPECT_EQ(reply.information, 24u);
            EXPECT_EQ(geometry.Cylinders.QuadPart, c.cylinders) << c.bytes;
            EXPECT_EQ(geometry.MediaType, FixedMedia);
            EXPECT_EQ(geometry.TracksPerCylinder, 16u);
            EXPECT_EQ(geometry.SectorsPerTrack, 32u);
            EXPECT_EQ(geometry.BytesPerSector, 4096u);
        }

        GET_LENGTH_INFORMATION length;
        Reply reply = Query(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length));
        ASSERT_NT_SUCCESS(reply.status);
        EXPECT_EQ(reply.information, 8u);
        EXPECT_EQ(static_cast<uint64_t>(length.Length.QuadPart), c.bytes);
        UnmountE();
    }
}

// Every row of the query table, on a writable and on a read-only disk.
TEST_F(DiskQueries, AnswerEveryCodeOfTheirTable)
{
    // One request and its full outcome. count is the expected information value, which for a short
    // output buffer is the size needed and not the bytes written: 23 bytes offered for a geometry
    // still report 24. readOnly picks the disk that the row is meant for.
    struct Row {
        const char* what;
        ULONG code;
        ULONG inputLength;
        ULONG outputLength;
        bool readOnly;
        NTSTATUS status;
        ULONG_PTR count;
        bool writesOutput;
    };
    // Sizes are tried at the exact length and one byte below it, where the boundary lies. The
    // set-partition rows also fix the order of the checks: without input the answer is
    // STATUS_INVALID_PARAMETER with a count of 1 even on the read-only disk, so the input length
    // is tested before write protection.
    const Row rows[] = {
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, false, STATUS_SUCCESS, 24, true},
        {"geometry, 23 bytes", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 23, false, STATUS_BUFFER_TOO_SMALL, 24, false},
        {"geometry, no output", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 0, false, STATUS_BUFFER_TOO_SMALL, 24, false},
        {"CD-ROM geometry", IOCTL_CDROM_GET_DRIVE_GEOMETRY, 0, 24, false, STATUS_SUCCESS, 24, true},
        {"CD-ROM geometry, 23 bytes", IOCTL_CDROM_GET_DRIVE_GEOMETRY, 0, 23, false, STATUS_BUFFER_TOO_SMALL, 24, false},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 0, 8, false, STATUS_SUCCESS, 8, true},
        {"length, 7 bytes", IOCTL_DISK_GET_LENGTH_INFO, 0, 7, false, STATUS_BUFFER_TOO_SMALL, 8, false},
        {"media types", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 0, 40, false, STATUS_SUCCESS, 40, true},
        {"media types, 39 bytes", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 0, 39, false, STATUS_BUFFER_TOO_SMALL, 40, false},
        {"writable", IOCTL_DISK_IS_WRITABLE, 0, 0, false, STATUS_SUCCESS, 0, false},
        {"writable, read-only", IOCTL_DISK_IS_WRITABLE, 0, 0, true, STATUS_MEDIA_WRITE_PROTECTED, 0, false},
        {"verify, 15 bytes", IOCTL_DISK_VERIFY, 15, 0, false, STATUS_BUFFER_TOO_SMALL, 16, false},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, 1, 0, false, STATUS_SUCCESS, 0, false},
        {"set partition, read-only", IOCTL_DISK_SET_PARTITION_INFO, 1, 0, true, STATUS_MEDIA_WRITE_PROTECTED, 0, false},
        {"set partition, no input", IOCTL_DISK_SET_PARTITION_INFO, 0, 0, false, STATUS_INVALID_PARAMETER, 1, false},
        {"set partition, no input, read-only", IOCTL_DISK_SET_PARTITION_INFO, 0, 0, true, STATUS_INVALID_PARAMETER, 1,
         false},
        {"check verify (disk)", IOCTL_DISK_CHECK_VERIFY, 0, 0, false, STATUS_SUCCESS, 0, false},
        {"check verify (CD-ROM)", IOCTL_CDROM_CHECK_VERIFY, 0, 0, false, STATUS_SUCCESS, 0, false},
        {"check verify (storage)", IOCTL_STORAGE_CHECK_VERIFY, 0, 0, false, STATUS_SUCCESS, 0, false},
        {"check verify 2 (storage)", IOCTL_STORAGE_CHECK_VERIFY2, 0, 0, true, STATUS_SUCCESS, 0, false},
        {"media removal (disk)", IOCTL_DISK_MEDIA_REMOVAL, 0, 0, false, STATUS_SUCCESS, 0, false},
        {"media removal (CD-ROM)", IOCTL_CDROM_MEDIA_REMOVAL, 0, 0, false, STATUS_SUCCESS, 0, false},
        {"media removal (storage)", IOCTL_STORAGE_MEDIA_REMOVAL, 0, 0, true, STATUS_SUCCESS, 0, false},
        {"partition information", IOCTL_DISK_GET_PARTITION_INFO, 0, 64, false, STATUS_INVALID_DEVICE_REQUEST, 0, false},
        {"an unknown code", CTL_CODE(FILE_DEVICE_DISK, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, 64, true,
         STATUS_INVALID_DEVICE_REQUEST, 0, false},
    };
    // Each pass mounts one disk and runs just the rows whose readOnly matches it, so a row runs
    // once. A query that should answer alike on both disks needs two rows to prove it.
    for (bool readOnly : {false, true}) {
        Image image = MakeImage(1 << 20, readOnly ? "ro.img" : "rw.img");
        MountOnE(image, nullptr, readOnly ? MAROVEL_MOUNT_READ_ONLY : 0);
        for (const Row& row : rows) {
            if (row.readOnly != readOnly)
                continue;
            uint8_t input[16] = {};
            uint8_t output[64];
            std::memset(output, 0xCC, sizeof(output));
            // A length of zero goes with a null pointer, so those rows also show that the driver
            // copes without a buffer.
            Reply reply = Query(row.code, row.inputLength ? input : nullptr, row.inputLength,
                                row.outputLength ? output : nullptr, row.outputLength);
            EXPECT_NT_STATUS(row.status, reply.status) << row.what;
            EXPECT_EQ(reply.information, row.count) << row.what;
            // A failed query must leave the caller's buffer alone, and the first byte still
            // holding 0xCC is the sign of that. Rows with no output length are left out because
            // their buffer was never handed over.
            if (!row.writesOutput && row.outputLength > 0) {
                EXPECT_EQ(output[0], 0xCC) << row.what << ": the output was written";
            }
        }
        UnmountE();
    }
}

// The same image size is mounted with and without the read-only flag, so the media characteristics
// are the one value expected to differ between the two rounds.
TEST_F(DiskQueries, ReportMediaCharacteristicsByTheReadOnlyBit)
{
    for (ULONG flags : {0u, static_cast<ULONG>(MAROVEL_MOUNT_READ_ONLY)}) {
        Image image = MakeImage(1 << 20);
        MountOnE(image, nullptr, flags);
        uint8_t buffer[40];
        Reply reply = Query(IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, buffer, sizeof(buffer));
        ASSERT_NT_SUCCESS(reply.status);
        GET_MEDIA_TYPES types;
        // The reply is copied into a typed structure because a byte array carries no alignment
        // guarantee. The structure must not be larger than the 40-byte buffer, or the copy would
        // read past its end.
        std::memcpy(&types, buffer, sizeof(types));
        EXPECT_EQ(types.DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
        EXPECT_EQ(types.MediaInfoCount, 1u);
        const auto& info = types.MediaInfo[0].DeviceSpecific.DiskInfo;
        EXPECT_EQ(info.MediaCharacteristics,
                  flags ? static_cast<ULONG>(MEDIA_READ_ONLY) : static_cast<ULONG>(MEDIA_READ_WRITE));
        EXPECT_EQ(info.NumberMediaSides, 1u);
        EXPECT_EQ(info.MediaType, static_cast<STORAGE_MEDIA_TYPE>(FixedMedia));
        EXPECT_EQ(info.BytesPerSector, 4096u);
        // This agrees with the geometry query, which also counts no whole cylinder in 1048576
        // bytes.
        EXPECT_EQ(info.Cylinders.QuadPart, 0);
        UnmountE();
    }
}

// The verify is answered without regard to the disk's size: the start is 1 TiB into a 1 MiB image
// and still succeeds. What varies is the count, which follows the requested length up to the size
// of the output buffer.
TEST_F(DiskQueries, AVerifySucceedsForAnyRangeAndItsCountNeverExceedsTheOutput)
{
    Image image = MakeImage(1 << 20);
    MountOnE(image);
    VERIFY_INFORMATION verify;
    std::memset(&verify, 0, sizeof(verify));
    verify.StartingOffset.QuadPart = 1ll << 40;  // far outside the disk
    for (ULONG length : {0u, 8u, 4096u}) {
        verify.Length = length;
        uint8_t io[16];
        // The same 16 bytes serve as input and output, so the request is written afresh before
        // each query and doesn't depend on what the previous one left there.
        std::memcpy(io, &verify, sizeof(verify));
        Reply reply = Query(IOCTL_DISK_VERIFY, io, sizeof(io), io, sizeof(io));
        EXPECT_NT_SUCCESS(reply.status);
        // With a 16-byte output, lengths 0, 8 and 4096 give 0, 8 and 16. The cap matters because
        // for buffered requests the system copies as many bytes back to the caller as the count
        // says.
        EXPECT_EQ(reply.information, std::min<ULONG_PTR>(length, sizeof(io)));
    }
}

}  // namespace
}  // namespace marovel::test
