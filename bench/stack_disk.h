// The whole stack: a client's reads and writes through the I/O manager, the
// framework and the driver to the image file on the host, in this process
// or through the daemon (the same Backend interface).
#pragma once

#include <cstdint>
#include <string>

#include "bench/measurement.h"
#include "bench/workload.h"
#include "cli/backend/backend.h"
#include "cli/image/key_wrap.h"

namespace marovel::bench {

class StackDisk {
public:
    // Mounts `image` on `letter` (encrypted when `key` is given) and opens
    // the disk; `otherPid` is the daemon whose CPU counts with the run.
    StackDisk(backend::Backend& client, const std::string& image, const image::ImageKey* key, char16_t letter,
              int otherPid = 0);
    ~StackDisk();
    StackDisk(const StackDisk&) = delete;
    StackDisk& operator=(const StackDisk&) = delete;

    Measurement Run(const Workload& workload);
    // Runs without a Measurement of its own (the N-disk scale's threads).
    void RunUntimed(const Workload& workload);

private:
    backend::Backend& client_;
    char16_t letter_;
    int otherPid_;
    backend::Handle disk_ = 0;
    AlignedBuffer buffer_;
};

}  // namespace marovel::bench
