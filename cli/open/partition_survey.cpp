// Partition tables and file-system signatures. Offsets in the comments are
// the formats' own: the MBR's four entries at byte 446 and its 0x55AA at 510;
// the GPT header ("EFI PART") in the disk's second sector, its entries where
// the header says; ext's magic 0xEF53 at byte 1080; FAT's "FAT" type fields
// at 54 and 82 with the boot signature; NTFS and exFAT's OEM names at byte 3.
#include "cli/open/partition_survey.h"

#include <cstring>
#include <stdexcept>

#include "cli/ui/size_text.h"

namespace marovel::open {
namespace {

// How much is read from the start of the disk and of a partition. The furthest byte
// DetectFileSystem looks at is the end of the ext label, 1144 + 16 = 1160, well inside this.
constexpr size_t kHeadBytes = 64 * 1024;

// No bounds check: the caller makes sure that four bytes exist at `at`. The bytes are widened
// before the shift, as a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t at)
{
    return uint64_t{Le32(b, at)} | uint64_t{Le32(b, at + 4)} << 32;
}

// Printable ASCII up to the first NUL, trailing spaces dropped.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t length)
{
    std::string text;
    // Stops at the end of the buffer too, so a field that runs past it gives a shorter text.
    for (size_t i = at; i < at + length && i < b.size() && b[i] != 0; ++i) {
        text.push_back(b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '?');
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// False when the buffer is too short, so callers need no size check of their own. Spaces in `text`
// count as part of the match.
bool Matches(const std::vector<uint8_t>& b, size_t at, const char* text)
{
    const size_t length = std::strlen(text);
    return b.size() >= at + length && std::memcmp(b.data() + at, text, length) == 0;
}

std::string MbrTypeName(uint8_t type)
{
    switch (type) {
    case 0x83: return "Linux";
    case 0x07: return "NTFS/exFAT";
    case 0x0b:
    case 0x0c: return "FAT32";
    case 0x04:
    case 0x06:
    case 0x0e: return "FAT16";
    case 0x01: return "FAT12";
    case 0x82: return "Linux swap";
    case 0xef: return "EFI system";
    }
    // A type without a name here is shown as its number: 0xa5 gives "0xa5".
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", type);
    return hex;
}

// The GUID as text, its first three fields little-endian.
std::string GuidText(const std::vector<uint8_t>& b, size_t at)
{
    // 36 characters and the NUL fit. The bytes 28 73 2A C1 at the start print as C12A7328. Sixteen
    // bytes must exist at `at`.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32(b, at),
                  b[at + 4] | b[at + 5] << 8, b[at + 6] | b[at + 7] << 8, b[at + 8], b[at + 9], b[at + 10], b[at + 11],
                  b[at + 12], b[at + 13], b[at + 14], b[at + 15]);
    return text;
}

// The comparisons rely on GuidText's upper-case digits. An unlisted type is shown as the GUID
// itself.
std::string GptTypeName(const std::string& guid)
{
    if (guid == "0FC63DAF-8483-4772-8E79-3D69D8477DE4") {
        return "Linux filesystem";
    }
    if (guid == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") {
        return "Microsoft basic data";
    }
    if (guid == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B") {
        return "EFI system";
    }
    if (guid == "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F") {
        return "Linux swap";
    }
    return guid;
}

// A GPT entry's name: UTF-16LE, kept to ASCII here.
std::string GptName(const std::vector<uint8_t>& b, size_t at)
{
    std::string name;
    // A name field is 36 units, 72 bytes. It starts at byte 56 of the entry, so it ends at 128,
    // the smallest entry size ReadGpt accepts.
    for (size_t i = 0; i < 36; ++i) {
        uint16_t unit = static_cast<uint16_t>(b[at + 2 * i] | b[at + 2 * i + 1] << 8);
        if (unit == 0) {
            break;
        }
        name.push_back(unit >= 0x20 && unit < 0x7f ? static_cast<char>(unit) : '?');
    }
    return name;
}

std::vector<uint8_t> ReadOrThrow(const DiskReader& read, uint64_t offset, size_t length)
{
    std::vector<uint8_t> bytes(length);
    if (!read(offset, &bytes)) {
        throw std::runtime_error("cannot read the disk at byte " + std::to_string(offset));
    }
    return bytes;
}

// Partitions that lie outside the disk are dropped: they cannot be opened.
void AddPartition(DiskSurvey* survey, uint64_t diskSize, Partition partition)
{
    // Compares with the space left after the offset, because offset + length could wrap. On a disk
    // of 1000 bytes, offset 900 and length 200 fail, as 200 > 100.
    if (partition.length == 0 || partition.offset >= diskSize || partition.length > diskSize - partition.offset) {
        return;
    }
    survey->partitions.push_back(std::move(partition));
}

// False, with the survey untouched, when the signature is missing, so that SurveyDisk can fall
// back to the MBR. A header that has the signature but impossible values throws instead.
bool ReadGpt(DiskSurvey* survey, uint64_t diskSize, const DiskReader& read)
{
    std::vector<uint8_t> header = ReadOrThrow(read, kSectorSize, kSectorSize);
    if (!Matches(header, 0, "EFI PART")) {
        return false;
    }
    const uint64_t entriesAt = Le64(header, 72) * kSectorSize;
    const uint32_t count = Le32(header, 80);
    const uint32_t entrySize = Le32(header, 84);
    // An entry of at least 128 bytes holds all the fields read below. The upper limits keep the
    // table to 1024 * 4096 bytes, 4 MiB, whatever the header claims.
    if (entrySize < 128 || entrySize > 4096 || count > 1024 || entriesAt >= diskSize) {
        throw std::runtime_error("the disk's GPT header is damaged");
    }
    // Rounded up to whole sectors. With 512-byte sectors, 5 entries of 128 bytes are 640 bytes and
    // 1024 are read.
    std::vector<uint8_t> entries = ReadOrThrow(read, entriesAt,
                                               (size_t{count} * entrySize + kSectorSize - 1) / kSectorSize *
                                                   kSectorSize);
    survey->table = "gpt";
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = size_t{i} * entrySize;
        const std::string guid = GuidText(entries, at);
        // An all-zero type marks an unused slot. Later slots may still be in use, so the loop goes
        // on.
        if (guid == "00000000-0000-0000-0000-000000000000") {
            continue;
        }
        Partition partition;
        // The number is the slot's position, so an empty slot leaves a gap: slots 1 and 3 in use
        // give partitions 1 and 3.
        partition.number = static_cast<int>(i + 1);
        const uint64_t first = Le64(entries, at + 32);
        const uint64_t last = Le64(entries, at + 40);
        if (last < first) {
            continue;
        }
        partition.offset = first * kSectorSize;
        // The last sector belongs to the partition, hence the + 1: first 2048 and last 4095 make
        // 2048 sectors. The check above keeps the subtraction from wrapping.
        partition.length = (last - first + 1) * kSectorSize;
        partition.type = GptTypeName(guid);
        partition.label = GptName(entries, at + 56);
        AddPartition(survey, diskSize, partition);
    }
    return true;
}

}  // namespace

// Names the family, not the exact version: ext2 and ext3 also give "ext4" here. The precise name
// is the one DetectFileSystem puts in *name.
const char* NameOf(FileSystem fs)
{
    switch (fs) {
    case FileSystem::Ext: return "ext4";
    case FileSystem::Vfat: return "vfat";
    case FileSystem::Ntfs: return "ntfs";
    case FileSystem::Exfat: return "exfat";
    case FileSystem::None: break;
    }
    return "-";
}

// The reverse of NameOf for the real file systems. "-" and unknown names, "ext2" among them, give
// nothing.
std::optional<FileSystem> FileSystemNamed(const std::string& name)
{
    for (FileSystem fs : {FileSystem::Ext, FileSystem::Vfat, FileSystem::Ntfs, FileSystem::Exfat}) {
        if (name == NameOf(fs)) {
            return fs;
        }
    }
    return std::nullopt;
}

// The first signature that matches decides. *label is cleared at the start, so it stays empty for
// NTFS and exFAT, whose labels are not read here.
FileSystem DetectFileSystem(const std::vector<uint8_t>& head, std::string* label, std::string* name)
{
    label->clear();
    // The size check covers the feature words and the label read below as well. A head shorter
    // than 2048 bytes is not tested for ext at all.
    if (head.size() >= 2048 && head[1080] == 0x53 && head[1081] == 0xEF) {
        // The superblock's compatible features (1116) and incompatible
        // ones (1120): a journal makes ext3, extents or 64-bit ext4.
        const uint32_t compat = Le32(head, 1116);
        const uint32_t incompat = Le32(head, 1120);
        *name = (incompat & (0x40 | 0x80 | 0x200)) != 0 ? "ext4" : (compat & 0x4) != 0 ? "ext3" : "ext2";
        *label = Text(head, 1144, 16);
        return FileSystem::Ext;
    }
    if (Matches(head, 3, "NTFS    ")) {
        *name = "ntfs";
        return FileSystem::Ntfs;
    }
    if (Matches(head, 3, "EXFAT   ")) {
        *name = "exfat";
        return FileSystem::Exfat;
    }
    // The signature is not enough by itself, since an MBR ends in the same two bytes. The type
    // text must match too.
    const bool bootSignature = head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA;
    if (bootSignature && (Matches(head, 54, "FAT12") || Matches(head, 54, "FAT16") || Matches(head, 54, "FAT   "))) {
        *name = "vfat";
        *label = Text(head, 43, 11);
        // Text has already dropped the padding, so the placeholder for "no label" compares without
        // its trailing spaces.
        if (*label == "NO NAME") {
            label->clear();
        }
        return FileSystem::Vfat;
    }
    // FAT32 keeps the same fields 28 bytes further on: the label at 43 + 28 = 71, the type at 54 +
    // 28 = 82.
    if (bootSignature && Matches(head, 82, "FAT32")) {
        *name = "vfat";
        *label = Text(head, 71, 11);
        if (*label == "NO NAME") {
            label->clear();
        }
        return FileSystem::Vfat;
    }
    name->clear();
    return FileSystem::None;
}

// Looks for a file system on the whole disk, then for a GPT, then for plain MBR entries, and last
// for a file system in each partition kept. An empty `table` in the result means that no partition
// table was used. A failed read throws.
DiskSurvey SurveyDisk(uint64_t diskSize, const DiskReader& read)
{
    DiskSurvey survey;
    // A disk this small has no room for a second sector, where ReadGpt looks for its header.
    if (diskSize < 2 * kSectorSize) {
        return survey;
    }
    // A disk under 64 KiB gives just its first sector, so that the read does not pass the disk's
    // end.
    std::vector<uint8_t> first = ReadOrThrow(read, 0, diskSize < kHeadBytes ? kSectorSize : kHeadBytes);
    // A file system on the whole disk comes first: a FAT or NTFS boot sector
    // also ends in 0x55AA and would pass for an MBR.
    survey.wholeFs = DetectFileSystem(first, &survey.wholeLabel, &survey.wholeFsName);
    if (survey.wholeFs != FileSystem::None) {
        return survey;
    }
    const bool mbr = first[510] == 0x55 && first[511] == 0xAA;
    if (!mbr) {
        return survey;
    }
    bool protective = false;
    for (int i = 0; i < 4; ++i) {
        // A type of 0xEE in one of the four entries marks the MBR as the cover of a GPT. Without
        // it the second sector is not read.
        protective = protective || first[446 + 16 * i + 4] == 0xEE;
    }
    // If the GPT signature is missing behind such an MBR, its entries are listed as they stand,
    // the 0xEE one included when it fits the disk.
    if (!(protective && ReadGpt(&survey, diskSize, read))) {
        survey.table = "mbr";
        for (int i = 0; i < 4; ++i) {
            const size_t at = 446 + 16 * static_cast<size_t>(i);
            const uint8_t type = first[at + 4];
            if (type == 0 || type == 0x05 || type == 0x0f || type == 0x85) {
                // Empty, or an extended partition: its logical partitions
                // are not opened.
                continue;
            }
            Partition partition;
            partition.number = i + 1;
            // Widened to 64 bits before the multiplication: with 512-byte sectors, a start at
            // sector 8388608 is already byte 4 GiB, beyond 32 bits.
            partition.offset = uint64_t{Le32(first, at + 8)} * kSectorSize;
            partition.length = uint64_t{Le32(first, at + 12)} * kSectorSize;
            partition.type = MbrTypeName(type);
            AddPartition(&survey, diskSize, partition);
        }
    }
    for (Partition& partition : survey.partitions) {
        std::vector<uint8_t> head = ReadOrThrow(read, partition.offset,
                                                partition.length < kHeadBytes ? kSectorSize : kHeadBytes);
        std::string label;
        partition.fs = DetectFileSystem(head, &label, &partition.fsName);
        // The file system's own label replaces the GPT name. Without one, the GPT name stays, and
        // an MBR partition has no label.
        if (!label.empty()) {
            partition.label = label;
        }
    }
    return survey;
}

std::string DescribeSurvey(const DiskSurvey& survey)
{
    if (survey.table.empty()) {
        return "  no partition table; file system on the whole disk: " +
               (survey.wholeFs == FileSystem::None
                    ? std::string("none found")
                    : survey.wholeFsName + (survey.wholeLabel.empty() ? "" : " '" + survey.wholeLabel + "'")) +
               "\n";
    }
    std::string text = "  partition table: " + std::string(survey.table == "gpt" ? "GPT" : "MBR") + "\n";
    text += "  #  type                  size        label             file system\n";
    char line[256];
    for (const Partition& partition : survey.partitions) {
        // The precisions cut long texts, so a 36-character type GUID shows its first 21 characters
        // and the columns stay aligned.
        std::snprintf(line, sizeof line, "  %-2d %-21.21s %-11s %-17.17s %s\n", partition.number,
                      partition.type.c_str(), ui::FormatSize(partition.length).c_str(),
                      partition.label.empty() ? "-" : partition.label.c_str(),
                      partition.fsName.empty() ? "-" : partition.fsName.c_str());
        text += line;
    }
    if (survey.partitions.empty()) {
        text += "  (no partitions)\n";
    }
    return text;
}

}  // namespace marovel::open
