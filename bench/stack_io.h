// The whole stack: a client's reads and writes through the I/O manager, the
// framework and the driver to the image file on the host.
#pragma once

#include <cstdint>
#include <string>

#include "bench/measurement.h"
#include "cli/client/device_client.h"
#include "cli/image/key_wrap.h"

namespace marovel::bench {

struct StackIo {
    Measurement read;
    Measurement write;
};

// Mounts `image` on a drive letter (encrypted when `key` is given), writes
// then reads the whole disk in `request`-byte requests, and unmounts.
StackIo MeasureStack(client::DeviceClient& client, const std::string& image, const image::ImageKey* key,
                     uint64_t size, uint32_t request);

}  // namespace marovel::bench
