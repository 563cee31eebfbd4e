// Raw file I/O and raw AES-CBC.
#include "bench/raw_contenders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

namespace marovel::bench {
namespace {

// Times plain pread and pwrite requests on one file descriptor, alone or together with the
// decryption, copies or block encryption that would go with them. Fill should run before any
// reading run so that the reads find data. Each run then walks the workload's offsets one request
// at a time, and a request starts only when the one before it has ended. The runs share buffer_,
// so a request must fit in it and one object serves one run at a time. A failed or short transfer
// throws and ends the run.
constexpr uint32_t kBlock = 4096;

// The cast to a signed type lets a result of -1 compare as a failure. A short count fails too, so
// each request that gets timed has moved all its bytes.
void Check(ssize_t done, size_t wanted, const char* what)
{
    if (done != static_cast<ssize_t>(wanted)) {
        throw std::runtime_error(std::string("raw ") + what + " failed: " + std::strerror(errno));
    }
}

}  // namespace

RawFile::RawFile(const std::string& path, bool direct) : buffer_(1u << 20), bounce_(1u << 20), caller_(1u << 20)
{
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0));
    // Set from the first attempt only, so after the fallback below direct() reports false and the
    // caller can tell that the page cache was used.
    direct_ = direct && fd_ >= 0;
    if (fd_ < 0) {
        // tmpfs and some others refuse O_DIRECT; the host then uses the
        // cache too, so the comparison stays fair.
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd_ < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
}

RawFile::~RawFile()
{
    close(fd_);
}

void RawFile::Fill(uint64_t size)
{
    for (uint64_t offset = 0; offset < size; offset += buffer_.size) {
        // The last piece may be shorter: 2.5 MiB through a 1 MiB buffer goes out as 1, 1 and 0.5
        // MiB.
        size_t length = std::min<uint64_t>(buffer_.size, size - offset);
        Check(pwrite(fd_, buffer_.data, length, static_cast<off_t>(offset)), length, "fill");
    }
    // Pushes the pattern out now, so that its write-back does not compete with a run timed
    // afterwards.
    fdatasync(fd_);
}

Measurement RawFile::Run(const Workload& workload)
{
    Measurement m;
    m.Start();
    for (uint64_t offset : workload.offsets) {
        m.Time(workload.request, [&] {
            if (workload.write) {
                Check(pwrite(fd_, buffer_.data, workload.request, static_cast<off_t>(offset)), workload.request,
                      "pwrite");
            } else {
                Check(pread(fd_, buffer_.data, workload.request, static_cast<off_t>(offset)), workload.request,
                      "pread");
            }
        });
    }
    m.Stop();
    return m;
}

Measurement RawFile::RunReadThenDecrypt(const Workload& workload, image::BlockCipher& cipher)
{
    Measurement m;
    m.Start();
    for (uint64_t offset : workload.offsets) {
        m.Time(workload.request, [&] {
            Check(pread(fd_, buffer_.data, workload.request, static_cast<off_t>(offset)), workload.request, "pread");
            // Inside the timed part, so that each latency holds the read plus the decryption.
            cipher.Decrypt(offset, std::span<uint8_t>(buffer_.data, workload.request));
        });
    }
    m.Stop();
    return m;
}

Measurement RawFile::RunReadThenCopyTwice(const Workload& workload)
{
    Measurement m;
    m.Start();
    for (uint64_t offset : workload.offsets) {
        m.Time(workload.request, [&] {
            Check(pread(fd_, buffer_.data, workload.request, static_cast<off_t>(offset)), workload.request, "pread");
            std::memcpy(bounce_.data, buffer_.data, workload.request);
            std::memcpy(caller_.data, bounce_.data, workload.request);
        });
    }
    m.Stop();
    return m;
}

Measurement RawFile::RunBlockWrites(const Workload& workload, image::BlockCipher* cipher)
{
    Measurement m;
    m.Start();
    for (uint64_t offset : workload.offsets) {
        m.Time(workload.request, [&] {
            // All the blocks of a request count as one timed request: 16384 bytes are four writes
            // in one latency. The request must be a multiple of kBlock, as each step takes a whole
            // block.
            for (uint32_t done = 0; done < workload.request; done += kBlock) {
                std::span<uint8_t> block(buffer_.data + done, kBlock);
                if (cipher != nullptr) {
                    cipher->Encrypt(offset + done, block);
                }
                Check(pwrite(fd_, block.data(), kBlock, static_cast<off_t>(offset + done)), kBlock, "pwrite");
            }
        });
    }
    m.Stop();
    return m;
}

}  // namespace marovel::bench
