// The baselines: what the host's file system and libcrypto do on their own,
// on a file of the same file system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/measurement.h"
#include "bench/workload.h"
#include "cli/image/block_cipher.h"
#include "cli/image/key_wrap.h"

namespace marovel::bench {

class RawFile {
public:
    // Opens `path` with O_DIRECT (`direct`) or through the page cache.
    RawFile(const std::string& path, bool direct);
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    bool direct() const { return direct_; }
    // pread/pwrite of each request of the workload.
    Measurement Run(const Workload& workload);
    // Each request read, then decrypted block by block: what an encrypted
    // read cannot beat when done one after the other.
    Measurement RunReadThenDecrypt(const Workload& workload, image::BlockCipher& cipher);
    // Each request read, then copied twice (into a second buffer, from it
    // into a third): the plain read's design limit, the driver's span and
    // bounce buffer copies. On the project's virtual machines the copy out
    // of the buffer also slows the next O_DIRECT read into it (1 MiB: 497
    // us at the median against 298 us into memory the processor has not
    // read since), which the plain raw row never pays: it never reads what
    // it read.
    Measurement RunReadThenCopyTwice(const Workload& workload);
    // The write design limit: each request as serial 4096-byte writes, each
    // block encrypted first when `cipher` is given.
    Measurement RunBlockWrites(const Workload& workload, image::BlockCipher* cipher);
    // Fills the file with a pattern (so reads find data, not holes).
    void Fill(uint64_t size);

private:
    int fd_ = -1;
    bool direct_ = false;
    AlignedBuffer buffer_;
    // The two copies' buffers, kept as the pool keeps the driver's.
    AlignedBuffer bounce_;
    AlignedBuffer caller_;
};

}  // namespace marovel::bench
