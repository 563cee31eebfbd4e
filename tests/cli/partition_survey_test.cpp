// The partition survey on disks built byte by byte: MBR and GPT tables in
// 4096-byte sectors, the file-system signatures, a FAT boot sector that
// also ends in 0x55AA (not a table), and entries that lie outside the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "cli/open/mount_table.h"
#include "cli/open/partition_survey.h"

namespace marovel::open {
namespace {

constexpr uint64_t kDisk = 64ull << 20;

// A sparse disk: only the bytes written are kept.
struct FakeDisk {
    std::map<uint64_t, uint8_t> bytes;
    void Put(uint64_t at, const void* data, size_t length)
    {
        for (size_t i = 0; i < length; ++i) {
            bytes[at + i] = static_cast<const uint8_t*>(data)[i];
        }
    }
    void Put32(uint64_t at, uint32_t value) { Put(at, &value, 4); }
    void Put64(uint64_t at, uint64_t value) { Put(at, &value, 8); }
    void Text(uint64_t at, const char* text) { Put(at, text, std::strlen(text)); }
    void BootSignature(uint64_t at)
    {
        const uint8_t signature[2] = {0x55, 0xAA};
        Put(at + 510, signature, 2);
    }
    DiskReader Reader() const
    {
        return [this](uint64_t offset, std::vector<uint8_t>* out) {
            for (size_t i = 0; i < out->size(); ++i) {
                auto found = bytes.find(offset + i);
                (*out)[i] = found == bytes.end() ? 0 : found->second;
            }
            return true;
        };
    }
    void MbrEntry(int index, uint8_t type, uint32_t firstSector, uint32_t sectors)
    {
        const uint64_t at = 446 + 16 * static_cast<uint64_t>(index);
        Put(at + 4, &type, 1);
        Put32(at + 8, firstSector);
        Put32(at + 12, sectors);
    }
    void Ext4(uint64_t at, const char* label)
    {
        const uint8_t magic[2] = {0x53, 0xEF};
        Put(at + 1080, magic, 2);
        Put32(at + 1120, 0x40);  // extents
        Text(at + 1144, label);
    }
};

TEST(PartitionSurvey, MbrPartitionsInWholeSectorsWithTheirFileSystems)
{
    FakeDisk disk;
    disk.BootSignature(0);
    disk.MbrEntry(0, 0x83, 256, 1024);    // 1 MiB at 1 MiB: no file system
    disk.MbrEntry(1, 0x07, 2048, 4096);   // NTFS at 8 MiB
    disk.MbrEntry(2, 0x0c, 8192, 2048);   // FAT32 at 32 MiB
    disk.MbrEntry(3, 0x83, 65536, 1024);  // beyond the disk's end: dropped
    disk.Text(2048 * 4096 + 3, "NTFS    ");
    disk.Text(8192 * 4096 + 82, "FAT32   ");
    disk.Text(8192 * 4096 + 71, "PHOTOS     ");
    disk.BootSignature(8192 * 4096);
    DiskSurvey survey = SurveyDisk(kDisk, disk.Reader());
    EXPECT_EQ("mbr", survey.table);
    ASSERT_EQ(3u, survey.partitions.size());
    EXPECT_EQ(1, survey.partitions[0].number);
    EXPECT_EQ(256u * 4096, survey.partitions[0].offset);
    EXPECT_EQ(FileSystem::None, survey.partitions[0].fs);
    EXPECT_EQ(8u << 20, survey.partitions[1].offset);
    EXPECT_EQ(16u << 20, survey.partitions[1].length);
    EXPECT_EQ(FileSystem::Ntfs, survey.partitions[1].fs);
    EXPECT_EQ(FileSystem::Vfat, survey.partitions[2].fs);
    EXPECT_EQ("PHOTOS", survey.partitions[2].label);
    EXPECT_NE(std::string::npos, DescribeSurvey(survey).find("PHOTOS"));
}

TEST(PartitionSurvey, GptBehindAProtectiveMbr)
{
    FakeDisk disk;
    disk.BootSignature(0);
    disk.MbrEntry(0, 0xEE, 1, 16383);
    disk.Text(4096, "EFI PART");
    disk.Put64(4096 + 72, 2);    // entries from sector 2
    disk.Put32(4096 + 80, 128);  // 128 entries
    disk.Put32(4096 + 84, 128);  // of 128 bytes
    // Entry 2 (the first is empty): Linux filesystem, sectors 512..1023.
    const uint8_t linuxType[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                   0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    const uint64_t entry = 2 * 4096 + 128;
    disk.Put(entry, linuxType, 16);
    disk.Put64(entry + 32, 512);
    disk.Put64(entry + 40, 1023);
    const char16_t name[] = u"home";
    disk.Put(entry + 56, name, 8);
    disk.Ext4(512 * 4096, "");
    DiskSurvey survey = SurveyDisk(kDisk, disk.Reader());
    EXPECT_EQ("gpt", survey.table);
    ASSERT_EQ(1u, survey.partitions.size());
    EXPECT_EQ(2, survey.partitions[0].number);
    EXPECT_EQ(512u * 4096, survey.partitions[0].offset);
    EXPECT_EQ(512u * 4096, survey.partitions[0].length);
    EXPECT_EQ("Linux filesystem", survey.partitions[0].type);
    EXPECT_EQ("home", survey.partitions[0].label) << "the GPT name where the file system has no label";
    EXPECT_EQ("ext4", survey.partitions[0].fsName);
}

// A file system on the whole disk is not taken for a partition table, even
// a FAT one whose boot sector ends in 0x55AA as an MBR does.
TEST(PartitionSurvey, AFileSystemOnTheWholeDiskIsNoTable)
{
    struct Case {
        const char* name;
        void (*make)(FakeDisk&);
        FileSystem fs;
        const char* label;
    } cases[] = {
        {"ext4", [](FakeDisk& d) { d.Ext4(0, "data"); }, FileSystem::Ext, "data"},
        {"vfat",
         [](FakeDisk& d) {
             d.BootSignature(0);
             d.Text(54, "FAT16   ");
             d.Text(43, "NO NAME    ");
             d.MbrEntry(0, 0x83, 1, 100);  // boot code bytes that look like an entry
         },
         FileSystem::Vfat, ""},
        {"exfat", [](FakeDisk& d) { d.Text(3, "EXFAT   "); }, FileSystem::Exfat, ""},
        {"empty", [](FakeDisk&) {}, FileSystem::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisk disk;
        c.make(disk);
        DiskSurvey survey = SurveyDisk(kDisk, disk.Reader());
        EXPECT_EQ("", survey.table);
        EXPECT_TRUE(survey.partitions.empty());
        EXPECT_EQ(c.fs, survey.wholeFs);
        EXPECT_EQ(c.label, survey.wholeLabel);
    }
}

TEST(MountTable, MountinfoEscapesAreUndone)
{
    EXPECT_EQ("/home/ann/my disk", UnescapeMountPath("/home/ann/my\\040disk"));
    EXPECT_EQ("/a\tb\\c", UnescapeMountPath("/a\\011b\\134c"));
    EXPECT_EQ("/plain", UnescapeMountPath("/plain"));
}

}  // namespace
}  // namespace marovel::open
