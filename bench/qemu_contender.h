// qemu's block layer on the same file system: qemu-io on a raw image and on
// a LUKS aes-128-cbc-plain64 image, in the same cache mode as the stack,
// and the option strings qemu-img and qemu-nbd are given for such images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/measurement.h"
#include "bench/workload.h"

namespace marovel::bench {

// The secret object every LUKS image of the benchmark is opened with.
extern const char* const kQemuSecret;

// Creates a LUKS aes-128-cbc-plain64 image of `size` (qemu's key derivation
// timing fails now and then on a loaded machine: it is tried again).
void CreateLuksImage(const std::string& path, uint64_t size);

// --image-opts for `path` in the cache mode users of that mode run:
// `direct`: cache.direct=on with file.aio=native, else the page cache.
std::string QemuImageOptions(const std::string& path, bool luks, bool direct);

class QemuImage {
public:
    // Creates and fills the image (`luks`: encrypted under a fixed test
    // passphrase with a short key-derivation time). `direct`: cache=none,
    // else cache=writeback.
    QemuImage(const std::string& folder, const std::string& name, bool luks, uint64_t size, bool direct);

    // The workload as one qemu-io process reading its commands from a file;
    // the wall time and CPU of an empty script (opening the image) are
    // taken off. No per-request latency.
    Measurement Run(const Workload& workload);
    const std::string& path() const { return path_; }
    std::vector<std::string> Command() const;

private:
    std::string folder_;
    std::string path_;
    bool luks_;
    bool direct_;
    std::string empty_;
};

}  // namespace marovel::bench
