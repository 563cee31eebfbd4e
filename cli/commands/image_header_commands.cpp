// marovel image header backup | restore: a copy of the whole header area
// (everything before the data offset) in a file of its own, and putting it
// back after the header was damaged. The data is never touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands/commands.h"
#include "cli/commands/image_command_support.h"
#include "cli/ui/exit_codes.h"

namespace marovel::commands {
namespace {

// A backup is a header area: whole 4096-byte blocks, as long as its data
// offset, and far smaller than any data region.
constexpr uint64_t kLargestBackup = uint64_t{1} << 20;

std::vector<uint8_t> ReadBackup(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        ui::Refusal("cannot open the header backup " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<uint64_t>(status.st_size) > kLargestBackup || status.st_size % 4096 != 0) {
        close(fd);
        ui::Refusal(path + " is not a Marovel header backup (a regular file of whole 4096-byte blocks, at most 1 MiB)");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            int error = got < 0 ? errno : EIO;
            close(fd);
            ui::Refusal("cannot read the header backup " + path + ": " + std::strerror(error));
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    return bytes;
}

// The backup's header, parsed as ProbeImage parses an image's front.
image::ImageProbe ProbeBytes(const std::vector<uint8_t>& bytes)
{
    image::ImageProbe probe;
    probe.fileSize = bytes.size();
    probe.hasHeader = image::HasHeaderMagic(bytes);
    if (probe.hasHeader && bytes.size() >= 10) {
        probe.version = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
        if (probe.version == image::kHeaderVersion2) {
            probe.headerV2 = image::ParseHeaderV2(bytes, &probe.problem);
        } else {
            probe.header = image::ParseHeader(bytes, &probe.problem);
        }
    }
    return probe;
}

}  // namespace

int RunImageHeaderBackup(const ui::Console& console, const std::string& path, const std::string& out)
{
    image::ImageProbe probe = ProbeOrFail(path);
    RequireHeader(probe, path, "so it has no header to back up");
    if (probe.headerV2 && probe.headerV2->Detached()) {
        ui::Refusal(path + " is a detached header, a file of its own: back it up by copying it (cp -p " + path + " " +
                    out + "); nothing was made");
    }
    std::vector<uint8_t> area;
    try {
        area = image::ReadHeaderArea(path, static_cast<size_t>(probe.DataOffset()));
        if (area.size() != probe.DataOffset()) {
            ui::Refusal(path + " ends inside its header area");
        }
        image::WriteNewSecretFile(out, area);
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    console.out << "backed up the header of " << path << " (" << area.size() << " bytes, format version "
                << probe.version << ") to " << out << "\n";
    console.err << "marovel: note: the backup opens the image with every secret its slots hold now, also after "
                   "a slot is removed or a passphrase changed; keep it as safe as the secrets\n";
    return 0;
}

int RunImageHeaderRestore(const ui::Console& console, const ImageHeaderRestoreOptions& options)
{
    std::vector<uint8_t> bytes = ReadBackup(options.backup);
    image::ImageProbe backup = ProbeBytes(bytes);
    if (!backup.Valid()) {
        ui::Refusal(options.backup + " holds no usable Marovel header: " +
                    (backup.hasHeader ? backup.problem : std::string("no header magic")) + "; nothing was changed");
    }
    if (backup.DataOffset() != bytes.size()) {
        ui::Refusal(options.backup + " is " + std::to_string(bytes.size()) +
                    " bytes, but its header's data offset is " + std::to_string(backup.DataOffset()) +
                    "; nothing was changed");
    }
    image::ImageProbe current = ProbeOrFail(options.path);
    // A half-converted image's header says so; putting another one there
    // would let it mount with half its blocks under the wrong key.
    RequireNoConversion(current, options.path);
    if (current.headerV2 && current.headerV2->Detached()) {
        ui::Refusal(options.path +
                    " is a detached header, a file of its own: put a copy of it back in its place "
                    "(cp -p); nothing was changed");
    }
    std::vector<std::string> mismatches;
    if (!current.hasHeader) {
        // The front of a plain image is data: a header there destroys it.
        mismatches.push_back(options.path + " has no Marovel header now (a plain image's first bytes are its data)");
    } else if (current.Valid()) {
        if (current.DataOffset() != backup.DataOffset()) {
            mismatches.push_back("the data offset differs (" + std::to_string(current.DataOffset()) + " now, " +
                                 std::to_string(backup.DataOffset()) + " in the backup)");
        }
        if (current.DataLength() != backup.DataLength()) {
            mismatches.push_back("the data length differs (" + std::to_string(current.DataLength()) + " now, " +
                                 std::to_string(backup.DataLength()) + " in the backup)");
        }
        // Both versions know one data cipher only, and refuse any other.
    }
    if (backup.DataOffset() > current.fileSize) {
        mismatches.push_back("the image is shorter than the backup's header area");
    }
    // The backup must open with the user's secret, and give the key the
    // current header gives: else it is another image's header.
    std::optional<Unlocked> fromBackup;
    if (!options.force || !options.unlock.keyFile.empty() || !options.unlock.passphrase.FromTerminal()) {
        image::SlotSecret secret = ObtainSecret(options.unlock, "Passphrase for " + options.path);
        image::ImageKey key;
        image::UnlockResult opened = image::UnlockImage(backup, secret, {options.unlock.slot, std::nullopt}, &key);
        if (opened.status != image::UnlockStatus::Unlocked) {
            mismatches.push_back("the secret given opens no slot of the backup");
        } else {
            if (current.Valid()) {
                image::ImageKey now;
                if (image::UnlockImage(current, secret, {}, &now).status != image::UnlockStatus::Unlocked) {
                    mismatches.push_back("the secret given opens none of the image's current key slots");
                } else if (std::memcmp(now.material().data(), key.material().data(), 32) != 0) {
                    mismatches.push_back("the backup holds another data key than the image's current header");
                }
            }
            fromBackup = Unlocked{std::move(key), opened.slot};
        }
    }
    if (!mismatches.empty() && !options.force) {
        std::string list;
        for (const std::string& m : mismatches) {
            list += "\n  " + m;
        }
        ui::Refusal("refusing to restore " + options.backup + " over the header of " + options.path + ":" + list +
                    "\n  nothing was changed (--force restores it anyway)");
    }
    // Restoring the copy an unfinished header change left: it is the
    // replaced header already, so it is written straight back and then goes.
    struct stat backupStatus {};
    struct stat copyStatus {};
    const std::string copy = image::ReplacedHeaderCopyPath(options.path);
    const bool restoringTheCopy = stat(options.backup.c_str(), &backupStatus) == 0 &&
                                  stat(copy.c_str(), &copyStatus) == 0 && backupStatus.st_dev == copyStatus.st_dev &&
                                  backupStatus.st_ino == copyStatus.st_ino;
    try {
        if (restoringTheCopy) {
            image::WriteHeaderArea(options.path, bytes);
            unlink(copy.c_str());
        } else {
            image::ReplaceHeaderArea(options.path, bytes);
        }
    } catch (const image::ImageFileError& error) {
        FailOnFile(error);
    }
    console.out << "restored the header of " << options.path << " from " << options.backup << " (" << bytes.size()
                << " bytes, format version " << backup.version << "); the data was not touched\n";
    if (!current.Valid() && current.hasHeader) {
        console.err << "marovel: note: the replaced header was damaged (" << current.problem << ")\n";
    }
    return 0;
}

}  // namespace marovel::commands
