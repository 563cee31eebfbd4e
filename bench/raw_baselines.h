// The baselines: what the host's file system and libcrypto do on their own.
#pragma once

#include <cstdint>
#include <string>

#include "bench/measurement.h"
#include "cli/image/key_wrap.h"

namespace marovel::bench {

struct RawIo {
    Measurement read;
    Measurement write;
    bool direct = false;  // O_DIRECT was available on the file's file system
};

// pwrite then pread of the whole file in `request`-byte requests.
RawIo MeasureRawIo(const std::string& path, uint64_t size, uint32_t request);

struct RawCipher {
    Measurement encrypt;
    Measurement decrypt;
};

// AES-128-CBC of `size` bytes, one 4096-byte block at a time, in
// `request`-byte batches.
RawCipher MeasureRawCipher(const image::ImageKey& key, uint64_t size, uint32_t request);

}  // namespace marovel::bench
