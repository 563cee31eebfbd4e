// Creating images and touching their headers.
#include "cli/image/image_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli/image/block_cipher.h"
#include "cli/image/interrupt_cleanup.h"
#include "cli/image/key_slots.h"

namespace marovel::image {
namespace {

// Creates image files, probes and rewrites their headers, and gives raw access to an opened image.
// CreateImage builds under a temporary name: it sizes the file, fills the data, writes the header,
// syncs, and only then takes the final name, while PartialFile cleans up on the way out. Existing
// images are opened through OpenExistingImage, which filters out what is not an image, and bytes
// move through WriteAll and ReadUpTo at explicit offsets. ReplaceHeaderArea puts a synced copy of
// the old header beside the image before overwriting it, and that copy's existence marks a change
// that did not finish.
constexpr size_t kChunk = 1 << 20;

[[noreturn]] void Fail(const std::string& what, int error)
{
    throw ImageFileError(what + ": " + std::strerror(error), error);
}

// Repeats pwrite until the whole range is out, since one call may write less than asked or be
// interrupted by a signal. A result of 0 is treated as a full disk; retrying it could loop
// forever.
void WriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset, const std::string& path)
{
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            Fail("cannot write " + path, errno);
        }
        if (wrote == 0) {
            Fail("cannot write " + path, ENOSPC);
        }
        done += static_cast<size_t>(wrote);
    }
}

// Returns fewer bytes than asked only when the file ends first; errors throw. Callers compare or
// keep the count, because the rest of the buffer is left untouched.
size_t ReadUpTo(int fd, uint8_t* data, size_t size, uint64_t offset, const std::string& path)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Fail("cannot read " + path, errno);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// A half-made image under its temporary name, removed unless the creation
// finished (also when SIGINT or SIGTERM ends the process).
class PartialFile {
public:
    // Takes over the descriptor. The members are initialised in the order they are declared, so
    // path_ must stay declared before interrupt_, which is built from it.
    PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)), interrupt_(path_) {}
    ~PartialFile()
    {
        // The body runs before interrupt_ is destroyed, so the interrupt cleanup stays registered
        // until the file is closed and, if not kept, unlinked.
        close(fd_);
        if (!kept_) {
            unlink(path_.c_str());
        }
    }
    void Keep() { kept_ = true; }

private:
    int fd_;
    std::string path_;
    RemoveOnInterrupt interrupt_;
    bool kept_ = false;
};

// Creates a new file next to `path` with a name nobody else has.
int CreateTemporaryNextTo(const std::string& path, mode_t mode, std::string* temporary)
{
    std::filesystem::path target(path);
    std::string folder = target.parent_path().string();
    // For "/srv/disk.img" and process 42 the first try is "/srv/.disk.img.partial-42-0". Staying
    // in the target's folder keeps both names on one file system, which the later rename or link
    // needs.
    std::string prefix = (folder.empty() ? std::string() : folder + "/") + "." + target.filename().string() +
                         ".partial-" + std::to_string(getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        *temporary = prefix + std::to_string(attempt);
        int fd = open(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a name already taken leads to another try, up to suffix 100. Any other error
        // returns -1 at once, with errno left for the caller.
        if (fd >= 0 || errno != EEXIST || attempt == 100) {
            return fd;
        }
    }
}

// Gives the finished file its name, never over another file.
int NameWithoutReplacing(const std::string& temporary, const std::string& path)
{
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL and ENOSYS mean the no-replace rename is not supported here. Any other error, EEXIST
    // among them, is the real answer and goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the no-replace rename: a hard link is as safe.
    if (link(temporary.c_str(), path.c_str()) != 0) {
        return errno;
    }
    // After the link both names lead to the same file, so removing the temporary one leaves the
    // image whole.
    unlink(temporary.c_str());
    return 0;
}

// Encrypts by position in the virtual disk, not in the file: `done` goes to the cipher, and
// dataOffset is added only for the write. The size is a multiple of 4096 and so is the 1 MiB
// chunk, so each pass covers whole blocks; 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB.
void WriteEncryptedZeros(int fd, const CreateImageOptions& options, uint64_t dataOffset)
{
    BlockCipher cipher(options.key->aesKey(), options.key->ivSeed());
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t done = 0; done < options.size;) {
        size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, options.size - done));
        // Encrypt works in place, so the buffer holds the last chunk's ciphertext and must be
        // zeroed again.
        std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length), 0);
        cipher.Encrypt(done, std::span<uint8_t>(chunk.data(), length));
        WriteAll(fd, chunk.data(), length, dataOffset + done, options.path);
        done += length;
        if (options.progress) {
            options.progress(done, options.size);
        }
    }
}

// Opens an existing image without blocking on a FIFO or a device, and keeps
// it only when it is a regular file or a block device: what it is comes
// from fstat of the descriptor opened, so nothing can be swapped in between.
// Throws with the reason; the descriptor is the caller's on return.
int OpenExistingImage(const std::string& path, int flags, struct stat* status)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        Fail("cannot open " + path, errno);
    }
    if (fstat(fd, status) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        close(fd);
        Fail("cannot examine " + path, error);
    }
    const char* kind = S_ISDIR(status->st_mode)    ? "a directory"
                       : S_ISFIFO(status->st_mode) ? "a FIFO"
                       : S_ISSOCK(status->st_mode) ? "a socket"
                       : S_ISCHR(status->st_mode)  ? "a character device"
                                                   : nullptr;
    if (kind != nullptr) {
        close(fd);
        // ENOTBLK: neither a regular file nor a block device.
        throw ImageFileError(path + " is " + kind + ", not an image file", S_ISDIR(status->st_mode) ? EISDIR : ENOTBLK);
    }
    // O_NONBLOCK was wanted only for the open; the descriptor goes back to blocking mode before
    // the caller gets it.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        Fail("cannot use " + path, error);
    }
    return fd;
}

}  // namespace

void CreateImage(const CreateImageOptions& options)
{
    if (options.size % kBlockSize != 0) {
        throw std::invalid_argument("the image size must be a multiple of 4096 bytes");
    }
    if (options.kind != ImageKind::Plain && options.key == nullptr) {
        throw std::invalid_argument("an encrypted image needs a key");
    }
    if (options.kind == ImageKind::Passphrase && options.passphrase == nullptr) {
        throw std::invalid_argument("a passphrase image needs a passphrase");
    }
    // An encrypted image is nobody else's business; a plain one follows the umask.
    mode_t mode = options.kind == ImageKind::Plain ? 0666 : 0600;
    // Say so now if the name is taken, not after the fill.
    struct stat existing {};
    // lstat does not follow links, so a dangling symlink counts as a taken name too. This is only
    // an early answer; NameWithoutReplacing settles it at the end.
    if (lstat(options.path.c_str(), &existing) == 0) {
        Fail("cannot create " + options.path, EEXIST);
    }
    std::string temporary;
    int fd = CreateTemporaryNextTo(options.path, mode, &temporary);
    if (fd < 0) {
        Fail("cannot create " + options.path, errno);
    }
    // From here on, leaving by an exception closes and removes the temporary file.
    PartialFile file(fd, temporary);

    // Only a passphrase image has a header in front; plain and raw-key data begin at byte 0.
    const uint64_t dataOffset = options.kind == ImageKind::Passphrase ? kDefaultDataOffset : 0;
    // Sets the full length without writing data: a 1 MiB passphrase image becomes 4096 + 1048576 =
    // 1052672 bytes. What is not written later stays a hole that reads as zeros.
    if (ftruncate(fd, static_cast<off_t>(dataOffset + options.size)) != 0) {
        int error = errno;
        if (error == EFBIG || error == EINVAL) {
            throw ImageFileError("cannot create " + options.path + ": the file system cannot hold a file of " +
                                     std::to_string(dataOffset + options.size) + " bytes",
                                 error);
        }
        Fail("cannot size " + options.path, error);
    }
    if (options.kind != ImageKind::Plain && options.fill) {
        WriteEncryptedZeros(fd, options, dataOffset);
    } else if (options.progress) {
        // With nothing to fill, progress is still called once, with everything done.
        options.progress(options.size, options.size);
    }
    // The header goes last, so that no file has a valid header in front of
    // data that was never written.
    if (options.kind == ImageKind::Passphrase) {
        std::vector<uint8_t> area(dataOffset, 0);
        if (options.headerVersion == kHeaderVersion2) {
            HeaderV2 header;
            header.dataOffset = dataOffset;
            header.dataLength = options.size;
            SlotSecret secret{SlotKind::Passphrase,
                              SecretBytes(options.passphrase->data(), options.passphrase->size())};
            // The slot's tag covers the fixed header fields, the data offset among them, so these
            // must be set before sealing.
            header.slots[0] = SealSlot(header, *options.key, secret, options.scrypt);
            // The MAC covers the slot table and the data length, so it comes after both;
            // SerializeHeaderV2 then adds the checksum over all of it.
            header.mac = ComputeHeaderMac(header, *options.key);
            HeaderV2Bytes bytes = SerializeHeaderV2(header);
            std::copy(bytes.begin(), bytes.end(), area.begin());
        } else {
            ImageHeader header = WrapKey(*options.key, *options.passphrase, options.scrypt, dataOffset, options.size);
            std::array<uint8_t, kHeaderBytes> bytes = SerializeHeader(header);
            std::copy(bytes.begin(), bytes.end(), area.begin());
        }
        WriteAll(fd, area.data(), area.size(), 0, options.path);
    }
    if (options.syncing) {
        options.syncing();
    }
    // Synced before the rename, so that the final name is not given to contents still waiting to
    // reach the disk.
    if (fsync(fd) != 0) {
        Fail("cannot sync " + options.path, errno);
    }
    if (int error = NameWithoutReplacing(temporary, options.path); error != 0) {
        Fail("cannot create " + options.path, error);
    }
    // The temporary name is gone by now; the destructor only has the descriptor left to close.
    file.Keep();
}

// A bad header does not throw: hasHeader is then true, Valid() is false and `problem` says why.
// Failing to open or read the file does throw.
ImageProbe ProbeImage(const std::string& path)
{
    struct stat status {};
    int fd = OpenExistingImage(path, O_RDONLY, &status);
    ImageProbe probe;
    probe.fileSize = static_cast<uint64_t>(status.st_size);
    if (S_ISBLK(status.st_mode)) {
        // A block device's size is its end, not st_size (which is 0).
        off_t end = lseek(fd, 0, SEEK_END);
        probe.fileSize = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    std::array<uint8_t, kHeaderV2Bytes> bytes{};
    size_t got = 0;
    try {
        got = ReadUpTo(fd, bytes.data(), bytes.size(), 0, path);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    probe.hasHeader = HasHeaderMagic(std::span<const uint8_t>(bytes.data(), got));
    if (probe.hasHeader) {
        std::span<const uint8_t> front(bytes.data(), got);
        // The version is little-endian at bytes 8 and 9, so 02 00 gives 2. A file with the magic
        // but under 10 bytes gets version 0, and like any version other than 2 it goes to
        // ParseHeader.
        probe.version = got >= 10 ? static_cast<uint16_t>(bytes[8] | bytes[9] << 8) : 0;
        if (probe.version == kHeaderVersion2) {
            probe.headerV2 = ParseHeaderV2(front, &probe.problem);
        } else {
            probe.header = ParseHeader(front, &probe.problem);
        }
    }
    return probe;
}

void RewriteHeader(const std::string& path, const ImageHeader& header)
{
    std::array<uint8_t, kHeaderBytes> bytes = SerializeHeader(header);
    WriteHeaderArea(path, bytes);
}

// The checksum is computed afresh but the MAC is written as it stands, so a caller that changed a
// field the MAC covers must recompute it first. No copy of the old header is kept, unlike in
// ReplaceHeaderArea.
void RewriteHeader(const std::string& path, const HeaderV2& header)
{
    HeaderV2Bytes bytes = SerializeHeaderV2(header);
    WriteHeaderArea(path, bytes);
}

std::vector<uint8_t> ReadHeaderArea(const std::string& path, size_t length)
{
    return ReadFileBytes(path, 0, length);
}

// Overwrites in place from byte 0 and leaves what follows `bytes` alone. A failure midway can
// leave old and new bytes mixed, which is why ReplaceHeaderArea saves a copy first.
void WriteHeaderArea(const std::string& path, std::span<const uint8_t> bytes)
{
    struct stat status {};
    int fd = OpenExistingImage(path, O_RDWR, &status);
    try {
        WriteAll(fd, bytes.data(), bytes.size(), 0, path);
    } catch (...) {
        close(fd);
        throw;
    }
    // fdatasync is enough: it flushes the data and whatever metadata is needed to read it back,
    // leaving out the timestamps.
    if (fdatasync(fd) != 0) {
        int error = errno;
        close(fd);
        Fail("cannot sync " + path, error);
    }
    close(fd);
}

// If opening throws, the destructor does not run, but OpenExistingImage has closed its descriptor
// by then.
OpenedImage::OpenedImage(const std::string& path) : path_(path)
{
    struct stat status {};
    fd_ = OpenExistingImage(path, O_RDWR, &status);
}

OpenedImage::~OpenedImage()
{
    close(fd_);
}

// Does not wait for a lock held elsewhere. The lock belongs to this open file description and ends
// when the destructor closes it, so the object must outlive the work it protects.
bool OpenedImage::TryLockExclusive()
{
    // Start and length stay 0, which locks from the first byte to the end however far the file
    // grows. The zeroed l_pid is required for OFD locks.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            return false;
        }
        if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP) {
            return true;  // a file system without locks: nobody can tell, as the host itself finds
        }
        if (errno != EINTR) {
            Fail("cannot lock " + path_, errno);
        }
    }
    return true;
}

void OpenedImage::Read(uint64_t offset, std::span<uint8_t> bytes)
{
    if (ReadUpTo(fd_, bytes.data(), bytes.size(), offset, path_) != bytes.size()) {
        throw ImageFileError(path_ + " ends before byte " + std::to_string(offset + bytes.size()), EIO);
    }
}

void OpenedImage::Write(uint64_t offset, std::span<const uint8_t> bytes)
{
    WriteAll(fd_, bytes.data(), bytes.size(), offset, path_);
}

void OpenedImage::Sync()
{
    if (fsync(fd_) != 0) {
        Fail("cannot sync " + path_, errno);
    }
}

void OpenedImage::Truncate(uint64_t size)
{
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        Fail("cannot resize " + path_, errno);
    }
}

// Seeking to the end also gives a block device's size, where st_size would be 0. Moving the file
// position is harmless, as Read and Write pass their own offsets.
uint64_t OpenedImage::Size()
{
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) {
        Fail("cannot size " + path_, errno);
    }
    return static_cast<uint64_t>(end);
}

// "/srv/disk.img" gives "/srv/.disk.img.header-replaced", and a bare "disk.img" gives
// ".disk.img.header-replaced" in the current folder.
std::string ReplacedHeaderCopyPath(const std::string& path)
{
    std::filesystem::path target(path);
    std::string folder = target.parent_path().string();
    return (folder.empty() ? std::string() : folder + "/") + "." + target.filename().string() + ".header-replaced";
}

std::string UnfinishedHeaderChangeNote(const std::string& path)
{
    const std::string copy = ReplacedHeaderCopyPath(path);
    struct stat status {};
    if (lstat(copy.c_str(), &status) != 0) {
        return {};
    }
    return "an earlier header change of " + path + " did not finish: " + copy +
           " holds the header it replaced; restore it with 'marovel image header restore " + path + " " + copy + "'";
}

void WriteNewSecretFile(const std::string& path, std::span<const uint8_t> bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Fail("cannot create " + path, errno);
    }
    try {
        WriteAll(fd, bytes.data(), bytes.size(), 0, path);
        if (fsync(fd) != 0) {
            Fail("cannot sync " + path, errno);
        }
    } catch (...) {
        // Only a file this call created is removed: if the name was taken, the open failed before
        // the try block.
        close(fd);
        unlink(path.c_str());
        throw;
    }
    close(fd);
}

// The order matters: the old bytes are saved and synced, then the new ones written and synced, and
// only then is the copy removed. If WriteHeaderArea throws, the copy stays for a restore.
void ReplaceHeaderArea(const std::string& path, std::span<const uint8_t> bytes)
{
    const std::string copy = ReplacedHeaderCopyPath(path);
    std::vector<uint8_t> old = ReadFileBytes(path, 0, bytes.size());
    try {
        WriteNewSecretFile(copy, old);
    } catch (const ImageFileError& error) {
        // Other failures to save the copy pass through unchanged, with the image not yet touched.
        if (error.error != EEXIST) {
            throw;
        }
        throw ImageFileError("an earlier header change of " + path + " did not finish: " + copy +
                                 " holds the header it replaced. Check the image ('marovel image info'); restore "
                                 "that copy with 'marovel image header restore', or remove it if the image opens",
                             EEXIST);
    }
    WriteHeaderArea(path, bytes);
    unlink(copy.c_str());
}

// Returns fewer than `length` bytes when the file ends early, and none when `offset` is at or past
// the end, so callers must check the size.
std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, size_t length)
{
    struct stat status {};
    int fd = OpenExistingImage(path, O_RDONLY, &status);
    std::vector<uint8_t> bytes(length);
    size_t got = 0;
    try {
        got = ReadUpTo(fd, bytes.data(), length, offset, path);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    bytes.resize(got);
    return bytes;
}

}  // namespace marovel::image
