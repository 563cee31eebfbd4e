// Creating images and touching their headers.
#include "cli/image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/image/block_cipher.h"

namespace marovel::image {
namespace {

constexpr size_t kChunk = 1 << 20;

[[noreturn]] void Fail(const std::string& what, int error)
{
    throw ImageFileError(what + ": " + std::strerror(error), error);
}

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

// Removes a half-made image unless the creation finished.
class PartialFile {
public:
    PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~PartialFile()
    {
        close(fd_);
        if (!kept_) {
            unlink(path_.c_str());
        }
    }
    int fd() const { return fd_; }
    void Keep() { kept_ = true; }

private:
    int fd_;
    std::string path_;
    bool kept_ = false;
};

void WriteEncryptedZeros(int fd, const CreateImageOptions& options, uint64_t dataOffset)
{
    BlockCipher cipher(options.key->aesKey(), options.key->ivSeed());
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t done = 0; done < options.size;) {
        size_t length = static_cast<size_t>(std::min<uint64_t>(kChunk, options.size - done));
        std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length), 0);
        cipher.Encrypt(done, std::span<uint8_t>(chunk.data(), length));
        WriteAll(fd, chunk.data(), length, dataOffset + done, options.path);
        done += length;
        if (options.progress) {
            options.progress(done, options.size);
        }
    }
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
    int fd = open(options.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        Fail("cannot create " + options.path, errno);
    }
    PartialFile file(fd, options.path);

    uint64_t dataOffset = 0;
    if (options.kind == ImageKind::Passphrase) {
        dataOffset = kDefaultDataOffset;
        ImageHeader header = WrapKey(*options.key, *options.passphrase, options.scrypt, dataOffset, options.size);
        std::vector<uint8_t> area(dataOffset, 0);
        std::array<uint8_t, kHeaderBytes> bytes = SerializeHeader(header);
        std::copy(bytes.begin(), bytes.end(), area.begin());
        WriteAll(fd, area.data(), area.size(), 0, options.path);
    }
    if (ftruncate(fd, static_cast<off_t>(dataOffset + options.size)) != 0) {
        Fail("cannot size " + options.path, errno);
    }
    if (options.kind == ImageKind::Plain) {
        if (options.progress) {
            options.progress(options.size, options.size);
        }
    } else {
        WriteEncryptedZeros(fd, options, dataOffset);
    }
    if (fsync(fd) != 0) {
        Fail("cannot sync " + options.path, errno);
    }
    file.Keep();
}

ImageProbe ProbeImage(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("cannot open " + path, errno);
    }
    ImageProbe probe;
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        int error = errno;
        close(fd);
        Fail("cannot examine " + path, error);
    }
    if (S_ISDIR(status.st_mode)) {
        close(fd);
        throw ImageFileError(path + " is a directory, not an image file", EISDIR);
    }
    probe.fileSize = static_cast<uint64_t>(status.st_size);
    std::array<uint8_t, kHeaderBytes> bytes{};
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
        probe.header = ParseHeader(std::span<const uint8_t>(bytes.data(), got), &probe.problem);
    }
    return probe;
}

void RewriteHeader(const std::string& path, const ImageHeader& header)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Fail("cannot open " + path, errno);
    }
    std::array<uint8_t, kHeaderBytes> bytes = SerializeHeader(header);
    try {
        WriteAll(fd, bytes.data(), bytes.size(), 0, path);
    } catch (...) {
        close(fd);
        throw;
    }
    if (fdatasync(fd) != 0) {
        int error = errno;
        close(fd);
        Fail("cannot sync " + path, error);
    }
    close(fd);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, size_t length)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("cannot open " + path, errno);
    }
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
