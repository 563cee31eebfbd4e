// Reads at any offset and length, block writes, plain and encrypted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "driver/driver_routines.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

// Reads and writes a mounted disk and compares the result with a known byte pattern. Disk requests
// go through ReadDisk and WriteDisk, while WriteHostFile and ReadHostFile reach the image behind
// the disk, so each direction is checked without trusting the other. For encrypted disks
// ReferenceEncrypt gives the expected cipher text apart from the disk's own code. Failures are
// injected by routine name and call number; they are armed after the mount, so that its calls do
// not count, and reset before the disk is expected to work again.
constexpr uint64_t kDiskBytes = 64 * 1024;

// Offsets count from the start of the disk, not of the image file. A range in kRanges must end
// within kDiskBytes, since the expected bytes are cut from a vector of that size.
struct Range {
    uint64_t offset;
    ULONG length;
};
// Inside one block, across block boundaries, whole blocks, the very end.
const Range kRanges[] = {{8192, 4096}, {5120, 512}, {512, 4096}, {3000, 6000},  {0, 1},
                         {4095, 2},    {0, 65536},  {65535, 1},  {61440, 4096}, {100, 40000}};

// The span of whole blocks a read covers: its size is a 32-bit count, so the
// first requested byte's place in its block plus the length may reach the
// last multiple of 4096 below 2^32 and no further.
TEST(ReadSpan, CoversTheRangeWithWholeBlocksUpToTheLargest32BitSpan)
{
    // For 3000 + 6000 the span starts at 0 and its end, 9000, rounds up to 12288. In the rows at
    // 2^40 the place in the block is 4095, so a length of 0xFFFFF000 - 4095 fills the largest span
    // exactly and one byte more is refused. The last row catches a 32-bit wrap: 4095 + 0xFFFFFFFF
    // would become 4094 and pass for a single block.
    struct Case {
        LONGLONG offset;
        ULONG length;
        NTSTATUS status;
        LONGLONG alignedStart;
        ULONG intraBlockOffset;
        ULONG spanSize;
    } cases[] = {
        {8192, 4096, STATUS_SUCCESS, 8192, 0, 4096},
        {3000, 6000, STATUS_SUCCESS, 0, 3000, 12288},
        {4095, 1, STATUS_SUCCESS, 0, 4095, 4096},
        {0, 0xFFFFF000u, STATUS_SUCCESS, 0, 0, 0xFFFFF000u},
        {0, 0xFFFFF001u, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {(1ll << 40) + 4095, 0xFFFFF000u - 4095, STATUS_SUCCESS, 1ll << 40, 4095, 0xFFFFF000u},
        {(1ll << 40) + 4095, 0xFFFFF000u - 4094, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {4095, 0xFFFFFFFFu, STATUS_INVALID_PARAMETER, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No successful row expects these starting values, so an output left unset is noticed.
        // After a refusal the outputs are not looked at.
        LONGLONG alignedStart = -1;
        ULONG intraBlockOffset = 0xFFFF;
        ULONG spanSize = 0;
        NTSTATUS status = ComputeSpan(c.offset, c.length, &alignedStart, &intraBlockOffset, &spanSize);
        EXPECT_NT_STATUS(c.status, status) << c.offset << "+" << c.length;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(alignedStart, c.alignedStart) << c.offset << "+" << c.length;
            EXPECT_EQ(intraBlockOffset, c.intraBlockOffset) << c.offset << "+" << c.length;
            EXPECT_EQ(spanSize, c.spanSize) << c.offset << "+" << c.length;
        }
    }
}

// One fixture under two names: the aliases below sort plain and encrypted tests into separate
// suites, and neither adds any state.
class DiskOnE : public DiskTest {
protected:
    // Reads each of kRanges from E: and expects exactly the bytes that
    // `content`, the whole disk, holds there.
    void ExpectEveryRangeReadsAsIn(const std::vector<uint8_t>& content)
    {
        for (const Range& r : kRanges) {
            std::vector<uint8_t> data;
            Reply reply = ReadDisk(r.offset, &data, r.length);
            // A failed assertion returns only from this helper. A caller with more steps after it
            // must wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_NT_SUCCESS(reply.status) << r.offset << "+" << r.length;
            EXPECT_EQ(reply.information, r.length) << r.offset << "+" << r.length;
            EXPECT_EQ(data, std::vector<uint8_t>(content.begin() + r.offset, content.begin() + r.offset + r.length))
                << r.offset << "+" << r.length;
        }
    }
};
using PlainDisk = DiskOnE;
using EncryptedDisk = DiskOnE;

TEST_F(PlainDisk, ReadsDeliverExactlyTheImageBytesOfAnyRange)
{
    Image image = MakeImage(kDiskBytes);
    // The image is filled directly, so a fault in the write path can neither cause nor hide a
    // wrong read.
    WriteHostFile(image, 0, Pattern(kDiskBytes));
    MountOnE(image);
    ExpectEveryRangeReadsAsIn(Pattern(kDiskBytes));
}

// The same ranges on an encrypted disk holding the same plain text.
TEST_F(EncryptedDisk, ReadsDeliverExactlyThePlainBytesOfAnyRange)
{
    Key key = TestKey(3);
    Image image = MakeImage(kDiskBytes);
    // The cipher text comes from the reference, so a mistake made alike in the disk's encryption
    // and decryption would still show.
    WriteHostFile(image, 0, ReferenceEncrypt(key, 0, Pattern(kDiskBytes)));
    MountOnE(image, &key);
    ExpectEveryRangeReadsAsIn(Pattern(kDiskBytes));
}

// A read that fails before its data is complete delivers nothing, whichever
// step failed: the seek, a file read, or the span buffer's allocation (the
// second allocation of a read: the dispatcher's bounce buffer is the first).
TEST_F(PlainDisk, AFailedSeekReadOrSpanAllocationDeliversNoData)
{
    Key key = TestKey();
    // The injected and expected statuses differ only for the span buffer: ExAllocatePoolWithTag
    // returns a pointer and not a status, so the read has to choose its own.
    struct Case {
        const char* what;
        bool encrypted;
        const char* routine;
        unsigned call;
        NTSTATUS injected;
        NTSTATUS status;
    } cases[] = {
        {"seek", false, "ZwSetInformationFile", 1, STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE},
        {"file read", false, "ZwReadFile", 1, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR},
        {"span buffer", false, "ExAllocatePoolWithTag", 2, STATUS_NO_MEMORY, STATUS_INVALID_DEVICE_REQUEST},
        {"seek, encrypted", true, "ZwSetInformationFile", 1, STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE},
        {"file read, encrypted", true, "ZwReadFile", 1, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR},
        {"span buffer, encrypted", true, "ExAllocatePoolWithTag", 2, STATUS_NO_MEMORY, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        Image image = MakeImage(kDiskBytes, c.encrypted ? "encrypted.img" : "plain.img");
        WriteHostFile(image, 0, c.encrypted ? ReferenceEncrypt(key, 0, Pattern(kDiskBytes)) : Pattern(kDiskBytes));
        MountOnE(image, c.encrypted ? &key : nullptr);
        // Counting starts here, after the mount, so call 2 is the second allocation of the read
        // below and not one made while binding.
        host::fault::FailOnCall(c.routine, c.call, c.injected);
        std::vector<uint8_t> data;
        // The range 3000 to 9000 begins and ends inside a block, so the data cannot go straight
        // from whole blocks to the caller.
        Reply reply = ReadDisk(3000, &data, 6000);
        EXPECT_NT_STATUS(c.status, reply.status) << c.what;
        EXPECT_EQ(reply.information, 0u) << c.what;
        // ReadDisk hands back 0xEE wherever the request delivered nothing, so a single other byte
        // means that data got through.
        EXPECT_EQ(data, std::vector<uint8_t>(6000, 0xEE)) << c.what << ": data reached the request";
        host::fault::Reset();
        // The disk reads normally again: nothing of the failure stayed.
        ASSERT_NT_SUCCESS(ReadDisk(3000, &data, 6000).status) << c.what;
        // The second argument of Pattern is the position where the pattern starts, here the disk
        // offset of the read.
        EXPECT_EQ(data, Pattern(6000, 3000)) << c.what;
        // Frees E: for the next case.
        UnmountE();
    }
}

TEST_F(PlainDisk, ReadsTheCoveringBlocksWithOneSeekAndOneFileRead)
{
    // The extra block makes up for the data offset, so the disk itself is still 64 KiB.
    Image image = MakeImage(kDiskBytes + 4096);
    WriteHostFile(image, 0, Pattern(kDiskBytes + 4096));
    MountOnE(image, nullptr, 0, 4096);
    for (const Range& r : {Range{8192, 4096}, Range{5120, 512}, Range{3000, 6000}}) {
        // The counts are running totals that include the mount, so the read is measured by the
        // difference.
        unsigned seeks = host::fault::CallCount("ZwSetInformationFile");
        unsigned reads = host::fault::CallCount("ZwReadFile");
        std::vector<uint8_t> data;
        ASSERT_NT_SUCCESS(ReadDisk(r.offset, &data, r.length).status);
        EXPECT_EQ(host::fault::CallCount("ZwSetInformationFile") - seeks, 1u);
        EXPECT_EQ(host::fault::CallCount("ZwReadFile") - reads, 1u);
        // Disk offset 3000 lies at file position 7096. The pattern covers the whole file, so a
        // read that ignored the data offset would return other bytes.
        EXPECT_EQ(data, Pattern(r.length, 4096 + r.offset)) << "read at the wrong file position";
    }
}

TEST_F(PlainDisk, WritesReplaceTheImageBytesAfterTheDataOffset)
{
    // The fill differs from the pattern, so stray writes show on both sides of the one block that
    // may change, 8192 to 12287.
    Image image = MakeImage(kDiskBytes + 8192, "disk.img", 0x5A);
    MountOnE(image, nullptr, 0, 8192);
    Reply reply = WriteDisk(0, Pattern(4096));
    ASSERT_NT_SUCCESS(reply.status);
    EXPECT_EQ(reply.information, 4096u);
    EXPECT_EQ(ReadHostFile(image, 8192, 4096), Pattern(4096));
    EXPECT_EQ(ReadHostFile(image, 0, 8192), std::vector<uint8_t>(8192, 0x5A)) << "the header area was touched";
    EXPECT_EQ(ReadHostFile(image, 8192 + 4096, 4096), std::vector<uint8_t>(4096, 0x5A));
}

TEST_F(PlainDisk, RefusesRangesOutsideTheDiskAndUnalignedWrites)
{
    Image image = MakeImage(kDiskBytes, "disk.img", 0x11);
    MountOnE(image);
    // Reads are held only to the end of the disk: 65436 + 100 is exactly 65536 and passes, one
    // byte more does not. Writes must also start and end on a block: 512 + 4096 lies inside the
    // disk and fails for its offset alone, 4096 + 1000 for its length alone.
    struct Case {
        const char* what;
        bool write;
        uint64_t offset;
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {"read ending at the end", false, kDiskBytes - 100, 100, STATUS_SUCCESS},
        {"read one byte past the end", false, kDiskBytes - 100, 101, STATUS_INVALID_PARAMETER},
        {"read starting at the end", false, kDiskBytes, 1, STATUS_INVALID_PARAMETER},
        {"read far past the end", false, 1ull << 62, 4096, STATUS_INVALID_PARAMETER},
        {"write ending at the end", true, kDiskBytes - 4096, 4096, STATUS_SUCCESS},
        {"write a block past the end", true, kDiskBytes, 4096, STATUS_INVALID_PARAMETER},
        {"write at an unaligned offset", true, 512, 4096, STATUS_INVALID_PARAMETER},
        {"write of an unaligned length", true, 4096, 1000, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        Reply reply;
        if (c.write) {
            reply = WriteDisk(c.offset, std::vector<uint8_t>(c.length, 0x22));
        } else {
            std::vector<uint8_t> data;
            reply = ReadDisk(c.offset, &data, c.length);
        }
        EXPECT_NT_STATUS(c.status, reply.status) << c.what;
        // A request succeeds in full or reports zero bytes; no case here gives a partial count.
        EXPECT_EQ(reply.information, NT_SUCCESS(c.status) ? c.length : 0u) << c.what;
    }
    // Only the write that ended at the end reached the image.
    EXPECT_EQ(ReadHostFile(image, 0, kDiskBytes - 4096), std::vector<uint8_t>(kDiskBytes - 4096, 0x11));
}

TEST_F(PlainDisk, ReadOfADiskWhoseLengthIsNotWholeBlocksDeliversItsLastBytes)
{
    // The block that covers the read runs from 8192 to 12288, but the file ends at 10000. The
    // missing 2288 bytes must not fail a request that lies wholly inside the disk.
    Image image = MakeImage(10000);
    WriteHostFile(image, 0, Pattern(10000));
    MountOnE(image);
    std::vector<uint8_t> data;
    Reply reply = ReadDisk(9000, &data, 1000);
    ASSERT_NT_SUCCESS(reply.status);
    EXPECT_EQ(data, Pattern(1000, 9000));
}

TEST_F(PlainDisk, ReadOnlyMountRefusesWritesAndLeavesTheImageAlone)
{
    Image image = MakeImage(kDiskBytes, "disk.img", 0x33);
    MountOnE(image, nullptr, MAROVEL_MOUNT_READ_ONLY);
    // The volume is open for writing; the image behind it is not.
    Reply reply = WriteDisk(0, std::vector<uint8_t>(4096, 0x44));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, reply.status) << "the refused image write's status";
    EXPECT_EQ(reply.information, 0u);
    // The image is read from the host side, so the check does not depend on what the disk reports.
    EXPECT_EQ(ReadHostFile(image, 0, 4096), std::vector<uint8_t>(4096, 0x33));
}

TEST_F(PlainDisk, AFailedBlockWriteEndsTheRequestAndLeavesLaterBlocksUnwritten)
{
    Image image = MakeImage(kDiskBytes, "disk.img", 0x00);
    MountOnE(image);
    // Each block is written by a call of its own, so failing the third lets the blocks at 0 and
    // 4096 through and stops at 8192.
    host::fault::FailOnCall("ZwWriteFile", 3, STATUS_DISK_FULL);
    Reply reply = WriteDisk(0, Pattern(4 * 4096));
    EXPECT_NT_STATUS(STATUS_DISK_FULL, reply.status);
    // Zero is reported although two blocks are already in the image: after a failure the count
    // does not tell how much was written.
    EXPECT_EQ(reply.information, 0u);
    EXPECT_EQ(ReadHostFile(image, 0, 8192), Pattern(8192));
    EXPECT_EQ(ReadHostFile(image, 8192, 8192), std::vector<uint8_t>(8192, 0x00));
}

TEST_F(PlainDisk, AShortBlockWriteFailsTheRequestInsteadOfMisaligningTheNextBlock)
{
    Image image = MakeImage(kDiskBytes, "disk.img", 0x00);
    MountOnE(image);
    // The host file system accepts only part of the block at 8192: the
    // process may not write past 8192 + 512 bytes of any file.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Of the three blocks, the one at 4096 fits whole, the one at 8192 gets 512 bytes, and the one
    // at 12288 must never be tried. Only the soft limit is lowered, so it can be raised again
    // without privileges.
    limit.rlim_cur = 8192 + 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Reply reply = WriteDisk(4096, Pattern(3 * 4096, 4096));
    // Restored before any check, as the limit holds for the whole process and would cut short
    // other files it writes.
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(NT_SUCCESS(reply.status)) << "a partly written request reported success";
    EXPECT_EQ(reply.information, 0u);
    // The block at 8192 is left out of the checks, because part of it may hold new bytes.
    EXPECT_EQ(ReadHostFile(image, 4096, 4096), Pattern(4096, 4096));
    EXPECT_EQ(ReadHostFile(image, 12288, 4096), std::vector<uint8_t>(4096, 0x00)) << "a later block was written";
}

TEST_F(EncryptedDisk, StoresEachBlockAsAesCbcUnderItsOwnIvAndReadsItBack)
{
    Key key = TestKey();
    Image image = MakeImage(kDiskBytes);
    MountOnE(image, &key);
    // The data starts at pattern position 8192, its own disk offset, and fills three blocks up to
    // 20480.
    std::vector<uint8_t> plain = Pattern(3 * 4096, 8192);
    Reply reply = WriteDisk(8192, plain);
    ASSERT_NT_SUCCESS(reply.status);
    EXPECT_EQ(reply.information, plain.size());

    // The reference takes the disk offset as well, since each block's IV follows from it. With no
    // data offset, file and disk positions are the same here.
    EXPECT_EQ(ReadHostFile(image, 8192, plain.size()), ReferenceEncrypt(key, 8192, plain));

    std::vector<uint8_t> data;
    ASSERT_NT_SUCCESS(ReadDisk(8192, &data, static_cast<ULONG>(plain.size())).status);
    EXPECT_EQ(data, plain);
    // Unaligned reads inside the written range decrypt the same bytes.
    for (const Range& r : {Range{8192 + 1000, 6000}, Range{12288 - 1, 2}, Range{16384 + 4000, 96}}) {
        ASSERT_NT_SUCCESS(ReadDisk(r.offset, &data, r.length).status);
        // Taking 8192 from the disk offset gives the place in the written data: the range at 12287
        // starts at 4095, the last byte of the first block, and ends in the second.
        EXPECT_EQ(data, std::vector<uint8_t>(plain.begin() + (r.offset - 8192),
                                             plain.begin() + (r.offset - 8192) + r.length));
    }
}

TEST_F(EncryptedDisk, TheSamePlaintextGivesCiphertextThatDependsOnlyOnTheDiskOffset)
{
    Key key = TestKey();
    Image image = MakeImage(kDiskBytes);
    MountOnE(image, &key);
    std::vector<uint8_t> block(4096, 0x77);
    ASSERT_NT_SUCCESS(WriteDisk(0, block).status);
    ASSERT_NT_SUCCESS(WriteDisk(4096, block).status);
    std::vector<uint8_t> first = ReadHostFile(image, 0, 4096);
    // Equal plain text in two blocks must not show as equal cipher text.
    EXPECT_NE(first, ReadHostFile(image, 4096, 4096));
    // Writing the first block again after another write shows that no counter or random value
    // enters the cipher text.
    ASSERT_NT_SUCCESS(WriteDisk(0, block).status);
    EXPECT_EQ(ReadHostFile(image, 0, 4096), first);
}

TEST_F(EncryptedDisk, DecryptsTheSameWhenTheDataRegionMovesWithItsOffset)
{
    Key key = TestKey(5);
    std::vector<uint8_t> plain = Pattern(8192);
    // Encrypted for disk offset 0 but stored at file offset 12288: it decrypts only if the IV
    // comes from the place on the disk and not in the file.
    std::vector<uint8_t> cipher = ReferenceEncrypt(key, 0, plain);
    Image image = MakeImage(3 * 4096 + 8192);
    WriteHostFile(image, 12288, cipher);
    MountOnE(image, &key, 0, 12288);
    std::vector<uint8_t> data;
    ASSERT_NT_SUCCESS(ReadDisk(0, &data, 8192).status);
    EXPECT_EQ(data, plain);
}

TEST_F(EncryptedDisk, AFailedBlockEncryptionEndsTheRequestAndLeavesLaterBlocksUnwritten)
{
    Key key = TestKey();
    Image image = MakeImage(kDiskBytes, "disk.img", 0x00);
    MountOnE(image, &key);
    // One encryption call is made for each block, so the third call belongs to the block at 8192.
    host::fault::FailOnCall("BCryptEncrypt", 3, STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> plain = Pattern(4 * 4096);
    Reply reply = WriteDisk(0, plain);
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, reply.status);
    EXPECT_EQ(reply.information, 0u);
    // The blocks before the failing one are in the image, encrypted; the
    // failing block and the one after it are not.
    EXPECT_EQ(ReadHostFile(image, 0, 8192),
              ReferenceEncrypt(key, 0, std::vector<uint8_t>(plain.begin(), plain.begin() + 8192)));
    EXPECT_EQ(ReadHostFile(image, 8192, 8192), std::vector<uint8_t>(8192, 0x00));
}

TEST_F(EncryptedDisk, AFailedDecryptionDeliversNoData)
{
    Key key = TestKey();
    Image image = MakeImage(kDiskBytes);
    MountOnE(image, &key);
    // The first block decrypts before the second fails, so this also shows that finished blocks
    // are held back until the whole span is done.
    host::fault::FailOnCall("BCryptDecrypt", 2, STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> data;
    Reply reply = ReadDisk(0, &data, 3 * 4096);
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, reply.status);
    EXPECT_EQ(reply.information, 0u);
    EXPECT_EQ(data, std::vector<uint8_t>(3 * 4096, 0xEE)) << "data reached the request";
}

// Every read and write path of an encrypted disk, its failures and its
// unmount, with the key, the seed and a marker in the plain text registered
// with the pool's secret scan: a buffer freed or released unwiped stops the
// host naming it.
TEST_F(EncryptedDisk, LeavesNoKeySeedOrPlainTextInMemoryItFrees)
{
    static const char kMarker[] = "plain text no freed block may hold";
    // The length leaves out the terminating zero, which is not copied into the plain text either;
    // with it the scan would look for bytes that are not there.
    host::pool::RegisterSecret("plain-text marker", kMarker, sizeof(kMarker) - 1);
    Key key = TestKey(9);
    Image image = MakeImage(kDiskBytes);
    MountOnE(image, &key);
    std::vector<uint8_t> plain = Pattern(kDiskBytes);
    // In every block, and across every block boundary.
    for (size_t block = 0; block < kDiskBytes / 4096; block++) {
        std::copy(kMarker, kMarker + sizeof(kMarker) - 1, plain.begin() + block * 4096 + 100);
        if (block + 1 < kDiskBytes / 4096) {
            // The marker is 34 bytes long, so starting 17 before the boundary puts half of it in
            // each block. The last block has no boundary after it, and a marker there would run
            // past the end of the vector.
            std::copy(kMarker, kMarker + sizeof(kMarker) - 1, plain.begin() + (block + 1) * 4096 - 17);
        }
    }
    ASSERT_NT_SUCCESS(WriteDisk(0, plain).status);
    // Rewrites one block with the bytes it already holds, so a single-block write is covered too
    // and the disk still equals the plain text for the reads below.
    ASSERT_NT_SUCCESS(WriteDisk(8192, std::vector<uint8_t>(plain.begin() + 8192, plain.begin() + 12288)).status);

    // Without the wrapper, a failed assertion in the helper would let the test go on to the
    // failures below.
    ASSERT_NO_FATAL_FAILURE(ExpectEveryRangeReadsAsIn(plain));

    std::vector<uint8_t> data;
    struct Failure {
        const char* what;
        const char* routine;  // the routine failed, or nothing
        unsigned occurrence;
        bool write;
        uint64_t offset;
        ULONG length;
        NTSTATUS status;
    } failures[] = {
        {"decryption of the second block", "BCryptDecrypt", 2, false, 0, 3 * 4096, STATUS_UNSUCCESSFUL},
        {"read of the span", "ZwReadFile", 1, false, 4000, 200, STATUS_UNSUCCESSFUL},
        {"encryption of the second block", "BCryptEncrypt", 2, true, 4096, 2 * 4096, STATUS_UNSUCCESSFUL},
        {"write of a block", "ZwWriteFile", 1, true, 4096, 2 * 4096, STATUS_UNSUCCESSFUL},
        {"read past the end", nullptr, 0, false, kDiskBytes - 10, 4096, STATUS_INVALID_PARAMETER},
        {"unaligned write", nullptr, 0, true, 512, 4096, STATUS_INVALID_PARAMETER},
    };
    for (const Failure& f : failures) {
        // Clears the fault and call number of the row before, so that each row counts from its own
        // request.
        host::fault::Reset();
        if (f.routine != nullptr) {
            host::fault::FailOnCall(f.routine, f.occurrence, f.status);
        }
        // Writes take their bytes from the start of the plain text whatever the offset, so a row
        // that stores a block before failing changes what the disk holds.
        Reply reply = f.write ? WriteDisk(f.offset, std::vector<uint8_t>(plain.begin(), plain.begin() + f.length))
                              : ReadDisk(f.offset, &data, f.length);
        EXPECT_NT_STATUS(f.status, reply.status) << f.what;
        EXPECT_EQ(reply.information, 0u) << f.what;
    }
    host::fault::Reset();
    // The disk's block buffer holds the last block read, plain text, at the unmount.
    ASSERT_NT_SUCCESS(ReadDisk(0, &data, 4096).status);
    // Only the first block is compared. The failed encryption row had already stored its first
    // block at 4096, so the disk no longer matches the plain text there.
    EXPECT_EQ(data, std::vector<uint8_t>(plain.begin(), plain.begin() + 4096));
    // Unmounted inside the test, so that the buffers freed by the unbind are scanned while the
    // marker is registered.
    UnmountE();
}

// A disk stages its blocks in one block buffer of its own, made at the bind
// and freed at the unbind: a write allocates nothing beyond the dispatcher's
// bounce buffer, a read only the span besides, however many blocks they move.
TEST_F(EncryptedDisk, TransfersAllocateOnlyTheBounceBufferAndTheReadSpan)
{
    Key key = TestKey();
    MountOnE(MakeImage(kDiskBytes), &key);
    // Taken after the mount and before any transfer, so the one buffer of one block comes from the
    // bind.
    EXPECT_EQ(host::pool::Outstanding()["FBLK"].allocations, 1u);
    EXPECT_EQ(host::pool::Outstanding()["FBLK"].bytes, 4096u);

    std::vector<uint8_t> plain = Pattern(4 * 4096);
    // The mount has allocated already, so only the growth of the count belongs to the write.
    unsigned before = host::fault::CallCount("ExAllocatePoolWithTag");
    ASSERT_NT_SUCCESS(WriteDisk(4096, plain).status);
    EXPECT_EQ(host::fault::CallCount("ExAllocatePoolWithTag") - before, 1u) << "the write path allocated";
    before = host::fault::CallCount("ExAllocatePoolWithTag");
    std::vector<uint8_t> data;
    // Starting 100 bytes into a block, 12288 bytes touch four blocks. The span is then 16384
    // bytes, yet it is still one allocation beside the bounce buffer.
    ASSERT_NT_SUCCESS(ReadDisk(4096 + 100, &data, 3 * 4096).status);
    EXPECT_EQ(host::fault::CallCount("ExAllocatePoolWithTag") - before, 2u);
    EXPECT_EQ(data, std::vector<uint8_t>(plain.begin() + 100, plain.begin() + 100 + 3 * 4096));

    UnmountE();
    // Asks with count, which adds no entry as indexing would: the tag must be gone altogether.
    EXPECT_EQ(host::pool::Outstanding().count("FBLK"), 0u);
}

}  // namespace
}  // namespace marovel::test
