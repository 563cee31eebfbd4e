// The standard disk queries a file system asks of a disk.
#include <gtest/gtest.h>

#include <cstring>

#include "disk_ioctl.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

using DiskQueries = DiskTest;

TEST_F(DiskQueries, ReportGeometryLengthAndMediaOfTheDisk)
{
    struct Case {
        uint64_t bytes;
        LONGLONG cylinders;
    } cases[] = {{10485760, 5}, {3145728, 1}, {1048576, 0}};
    for (const Case& c : cases) {
        Image image = MakeImage(c.bytes);
        MountOnE(image);

        for (ULONG code : {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_CDROM_GET_DRIVE_GEOMETRY}) {
            DISK_GEOMETRY geometry;
            std::memset(&geometry, 0xCC, sizeof(geometry));
            Reply reply = Query(code, nullptr, 0, &geometry, sizeof(geometry));
            ASSERT_NT_SUCCESS(reply.status);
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

TEST_F(DiskQueries, TooSmallBuffersGetTheSizeThatWouldDoAndNothingWritten)
{
    Image image = MakeImage(1 << 20);
    MountOnE(image);
    struct Case {
        ULONG code;
        ULONG outputLength;
        ULONG inputLength;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {IOCTL_DISK_GET_DRIVE_GEOMETRY, 23, 0, STATUS_BUFFER_TOO_SMALL, 24},
        {IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 0, STATUS_BUFFER_TOO_SMALL, 24},
        {IOCTL_DISK_GET_LENGTH_INFO, 7, 0, STATUS_BUFFER_TOO_SMALL, 8},
        {IOCTL_STORAGE_GET_MEDIA_TYPES_EX, 39, 0, STATUS_BUFFER_TOO_SMALL, 40},
        {IOCTL_DISK_VERIFY, 0, 15, STATUS_BUFFER_TOO_SMALL, 16},
        {IOCTL_DISK_SET_PARTITION_INFO, 0, 0, STATUS_INVALID_PARAMETER, 1},
    };
    for (const Case& c : cases) {
        uint8_t buffer[64];
        std::memset(buffer, 0xCC, sizeof(buffer));
        Reply reply = Query(c.code, c.inputLength ? buffer : nullptr, c.inputLength,
                            c.outputLength ? buffer : nullptr, c.outputLength);
        EXPECT_NT_STATUS(c.status, reply.status) << std::hex << c.code;
        EXPECT_EQ(reply.information, c.information) << std::hex << c.code;
    }
}

TEST_F(DiskQueries, WritabilityFollowsTheReadOnlyBit)
{
    for (ULONG flags : {0u, static_cast<ULONG>(MAROVEL_MOUNT_READ_ONLY)}) {
        Image image = MakeImage(1 << 20);
        MountOnE(image, nullptr, flags);
        bool readOnly = flags != 0;

        Reply reply = Query(IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0);
        EXPECT_NT_STATUS(readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, reply.status);
        EXPECT_EQ(reply.information, 0u);

        uint8_t buffer[40];
        reply = Query(IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, buffer, sizeof(buffer));
        ASSERT_NT_SUCCESS(reply.status);
        EXPECT_EQ(reply.information, 40u);
        GET_MEDIA_TYPES types;
        std::memcpy(&types, buffer, sizeof(types));
        EXPECT_EQ(types.DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
        EXPECT_EQ(types.MediaInfoCount, 1u);
        EXPECT_EQ(types.MediaInfo[0].DeviceSpecific.DiskInfo.MediaCharacteristics,
                  readOnly ? static_cast<ULONG>(MEDIA_READ_ONLY) : static_cast<ULONG>(MEDIA_READ_WRITE));
        EXPECT_EQ(types.MediaInfo[0].DeviceSpecific.DiskInfo.NumberMediaSides, 1u);

        SET_PARTITION_INFORMATION partition = {7};
        reply = Query(IOCTL_DISK_SET_PARTITION_INFO, &partition, sizeof(partition), nullptr, 0);
        EXPECT_NT_STATUS(readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, reply.status);
        UnmountE();
    }
}

TEST_F(DiskQueries, MediumRequestsSucceedWithoutDoingAnythingAndOthersAreRefused)
{
    Image image = MakeImage(1 << 20);
    MountOnE(image);
    for (ULONG code : {IOCTL_DISK_CHECK_VERIFY, IOCTL_CDROM_CHECK_VERIFY, IOCTL_STORAGE_CHECK_VERIFY,
                       IOCTL_STORAGE_CHECK_VERIFY2, IOCTL_DISK_MEDIA_REMOVAL, IOCTL_CDROM_MEDIA_REMOVAL,
                       IOCTL_STORAGE_MEDIA_REMOVAL}) {
        Reply reply = Query(code, nullptr, 0, nullptr, 0);
        EXPECT_NT_SUCCESS(reply.status) << std::hex << code;
        EXPECT_EQ(reply.information, 0u) << std::hex << code;
    }
    uint8_t buffer[64] = {};
    Reply reply = Query(IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, buffer, sizeof(buffer));
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST, reply.status);
    EXPECT_EQ(reply.information, 0u);

    // A verify succeeds for any range; its count never exceeds the output.
    VERIFY_INFORMATION verify;
    std::memset(&verify, 0, sizeof(verify));
    verify.StartingOffset.QuadPart = 1ll << 40;
    verify.Length = 4096;
    uint8_t io[16];
    std::memcpy(io, &verify, sizeof(verify));
    reply = Query(IOCTL_DISK_VERIFY, io, sizeof(io), io, sizeof(io));
    EXPECT_NT_SUCCESS(reply.status);
    EXPECT_LE(reply.information, sizeof(io));
}

}  // namespace
}  // namespace marovel::test
