// Raw O_DIRECT file I/O and raw AES-CBC.
#include "bench/raw_baselines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cli/image/block_cipher.h"

namespace marovel::bench {
namespace {

// Times plain file I/O and plain AES-CBC over the same range of offsets, each as one full pass in
// one direction and then one in the other. Both measurements reuse a single page-aligned buffer of
// one request, allocated before the clock starts. The write pass goes first, so the read pass
// finds data in the file.
struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};

std::unique_ptr<uint8_t, AlignedFree> AlignedBuffer(size_t size)
{
    void* memory = nullptr;
    // O_DIRECT needs aligned memory; 4096 covers the usual sector sizes. The result must go back
    // through free(), hence AlignedFree.
    if (posix_memalign(&memory, 4096, size) != 0) {
        throw std::bad_alloc();
    }
    // Also touches each page now, so the first timed request does not take the page faults.
    std::memset(memory, 0x5A, size);
    return std::unique_ptr<uint8_t, AlignedFree>(static_cast<uint8_t*>(memory));
}

}  // namespace

RawIo MeasureRawIo(const std::string& path, uint64_t size, uint32_t request)
{
    RawIo result;
    int fd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    // Recorded before the fallback below replaces fd, so it tells which mode was really used.
    result.direct = fd >= 0;
    if (fd < 0) {
        // tmpfs and some others refuse O_DIRECT; the host then uses the
        // cache too, so the comparison stays fair.
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    auto buffer = AlignedBuffer(request);
    result.write.Start();
    // Requests are never shortened: size 10000 with request 4096 gives offsets 0, 4096 and 8192,
    // the last ending at 12288.
    for (uint64_t offset = 0; offset < size; offset += request) {
        result.write.Time(request, [&] {
            if (pwrite(fd, buffer.get(), request, static_cast<off_t>(offset)) != static_cast<ssize_t>(request)) {
                throw std::runtime_error(std::string("raw pwrite failed: ") + std::strerror(errno));
            }
        });
    }
    // Placed before Stop() so that flushing belongs to the write pass, but to no single request.
    fdatasync(fd);
    result.write.Stop();
    result.read.Start();
    for (uint64_t offset = 0; offset < size; offset += request) {
        result.read.Time(request, [&] {
            if (pread(fd, buffer.get(), request, static_cast<off_t>(offset)) != static_cast<ssize_t>(request)) {
                throw std::runtime_error(std::string("raw pread failed: ") + std::strerror(errno));
            }
        });
    }
    result.read.Stop();
    close(fd);
    return result;
}

RawCipher MeasureRawCipher(const image::ImageKey& key, uint64_t size, uint32_t request)
{
    RawCipher result;
    // Built outside the timed passes, so its setup is not counted.
    image::BlockCipher cipher(key.aesKey(), key.ivSeed());
    auto buffer = AlignedBuffer(request);
    // The same bytes go through each call; their content does not matter, only the time spent.
    std::span<uint8_t> data(buffer.get(), request);
    result.encrypt.Start();
    for (uint64_t offset = 0; offset < size; offset += request) {
        result.encrypt.Time(request, [&] { cipher.Encrypt(offset, data); });
    }
    result.encrypt.Stop();
    result.decrypt.Start();
    for (uint64_t offset = 0; offset < size; offset += request) {
        result.decrypt.Time(request, [&] { cipher.Decrypt(offset, data); });
    }
    result.decrypt.Stop();
    return result;
}

}  // namespace marovel::bench
