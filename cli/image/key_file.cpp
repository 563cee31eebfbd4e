// Reading and writing raw key files.
#include "cli/image/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marovel::image {
namespace {

// Moves a raw image key between a file and an ImageKey. Reading gathers at most 68 bytes in a
// SecretBytes buffer, tells binary from hexadecimal by the length alone, and hands 32 bytes to
// ImageKey::FromMaterial. Writing puts out the binary form and deletes the new file if a write or
// the sync fails. Failed file calls and malformed contents become a KeyFileError that names the
// path.
std::string Problem(const std::string& path, const std::string& what)
{
    return "key file " + path + ": " + what;
}

}  // namespace

ImageKey ReadKeyFile(const std::string& path, const std::function<void(int fd)>& checkOpened)
{
    // "-" is standard input, as cryptsetup has it.
    const bool standardInput = path == "-";
    int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw KeyFileError(Problem(path, std::strerror(errno)));
    }
    // Standard input stays open, since this function did not open it.
    auto done = [&] {
        if (!standardInput) {
            close(fd);
        }
    };
    if (!standardInput && checkOpened) {
        try {
            checkOpened(fd);
        } catch (...) {
            done();
            throw;
        }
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
            // Saved first, because close may overwrite errno.
            int error = errno;
            done();
            throw KeyFileError(Problem(path, std::strerror(error)));
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    done();

    // Tested before any line end is stripped, since a binary key may itself end in the byte 0A.
    if (used == 32) {
        return ImageKey::FromMaterial(std::move(buffer));
    }
    // One final line end, LF or CRLF, and nothing else after the digits.
    size_t digits = used;
    if (digits > 0 && buffer.data()[digits - 1] == '\n') {
        --digits;
        if (digits > 0 && buffer.data()[digits - 1] == '\r') {
            --digits;
        }
    }
    // Hex with a CRLF goes from 66 to 65 to 64 and passes. A binary key with an LF added is 33
    // bytes, drops to 32 here and is refused.
    if (digits != 64) {
        throw KeyFileError(Problem(path, "expected 32 bytes, or 64 hexadecimal digits (key then IV seed)"));
    }
    // The digits alone, ended for libcrypto's reader (no separators).
    buffer.data()[digits] = '\0';
    SecretBytes raw(32);
    size_t decoded = 0;
    if (OPENSSL_hexstr2buf_ex(raw.data(), raw.size(), &decoded, reinterpret_cast<const char*>(buffer.data()), '\0') !=
            1 ||
        decoded != 32) {
        throw KeyFileError(Problem(path, "holds a character that is not a hexadecimal digit"));
    }
    return ImageKey::FromMaterial(std::move(raw));
}

void WriteKeyFile(const std::string& path, const ImageKey& key)
{
    // O_EXCL makes open fail when the path exists, so the failure paths below do not unlink a file
    // that was there before.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw KeyFileError(Problem(path, std::strerror(errno)));
    }
    const SecretBytes& material = key.material();
    size_t done = 0;
    // write may take fewer bytes than asked, so each round resumes at the first unwritten one.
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
