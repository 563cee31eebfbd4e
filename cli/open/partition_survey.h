// What a disk holds, from its first bytes and those of its partitions: an
// MBR or GPT partition table (counted in the disk's 4096-byte sectors, as a
// loop device with -b 4096 and the kernel read it) and, in each partition or
// on the whole disk, the file system its signature names. The caller reads
// the bytes (through the daemon); this file only parses them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marovel::open {

constexpr uint64_t kSectorSize = 4096;

enum class FileSystem { None, Ext, Vfat, Ntfs, Exfat };
// "ext4", "vfat", ...; "-" for none.
const char* NameOf(FileSystem fs);
std::optional<FileSystem> FileSystemNamed(const std::string& name);

struct Partition {
    int number = 0;       // from 1, as the kernel numbers them
    uint64_t offset = 0;  // bytes from the start of the disk
    uint64_t length = 0;
    std::string type;   // "Linux", "Microsoft basic data", "0x83", ...
    std::string label;  // the file system's label, else the GPT name
    FileSystem fs = FileSystem::None;
    std::string fsName;  // ext2/ext3/ext4 told apart; else NameOf(fs)
};

struct DiskSurvey {
    std::string table;  // "mbr", "gpt" or "" (none)
    std::vector<Partition> partitions;
    // Without a table: the whole disk's file system.
    FileSystem wholeFs = FileSystem::None;
    std::string wholeFsName;
    std::string wholeLabel;
};

// Reads `length` bytes at `offset` of the disk into the buffer; false when
// it cannot.
using DiskReader = std::function<bool(uint64_t offset, std::vector<uint8_t>* bytes)>;

// Throws std::runtime_error when the disk cannot be read.
DiskSurvey SurveyDisk(uint64_t diskSize, const DiskReader& read);

// The file system the first 64 KiB of a partition (or disk) name, with its
// label; for the tests as well.
FileSystem DetectFileSystem(const std::vector<uint8_t>& head, std::string* label, std::string* name);

// The table `marovel open --list` and a refused open print.
std::string DescribeSurvey(const DiskSurvey& survey);

}  // namespace marovel::open
