// Reading and writing raw key files.
#include "cli/image/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marovel::image {
namespace {

int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string Problem(const std::string& path, const std::string& what)
{
    return "key file " + path + ": " + what;
}

}  // namespace

ImageKey ReadKeyFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw KeyFileError(Problem(path, std::strerror(errno)));
    }
    // Big enough for the hex form with a CRLF, and one byte more to notice
    // a longer file.
    SecretBytes buffer(68);
    size_t used = 0;
    while (used < buffer.size()) {
        ssize_t got = read(fd, buffer.data() + used, buffer.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            close(fd);
            throw KeyFileError(Problem(path, std::strerror(error)));
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    close(fd);

    if (used == 32) {
        return ImageKey::FromBytes(std::span<const uint8_t>(buffer.data(), 32));
    }
    size_t digits = used;
    while (digits > 0 && (buffer.data()[digits - 1] == '\n' || buffer.data()[digits - 1] == '\r')) {
        --digits;
    }
    if (digits != 64 || used - digits > 2) {
        throw KeyFileError(Problem(path, "expected 32 bytes, or 64 hexadecimal digits (key then IV seed)"));
    }
    SecretBytes raw(32);
    for (size_t i = 0; i < 32; ++i) {
        int high = HexValue(buffer.data()[2 * i]);
        int low = HexValue(buffer.data()[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw KeyFileError(Problem(path, "holds a character that is not a hexadecimal digit"));
        }
        raw.data()[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return ImageKey::FromBytes(raw.bytes());
}

void WriteKeyFile(const std::string& path, const ImageKey& key)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw KeyFileError(Problem(path, std::strerror(errno)));
    }
    const SecretBytes& material = key.material();
    size_t done = 0;
    while (done < material.size()) {
        ssize_t wrote = write(fd, material.data() + done, material.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            int error = errno;
            close(fd);
            unlink(path.c_str());
            throw KeyFileError(Problem(path, std::strerror(error)));
        }
        done += static_cast<size_t>(wrote);
    }
    if (fsync(fd) != 0) {
        int error = errno;
        close(fd);
        unlink(path.c_str());
        throw KeyFileError(Problem(path, std::strerror(error)));
    }
    close(fd);
}

}  // namespace marovel::image
