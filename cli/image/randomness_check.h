// A cheap look at whether a block of an image is random-looking, as
// encrypted data (or a block decrypted under the wrong key) is, and a file
// system, zeros or text are not: the bytes' Shannon entropy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/image/key_wrap.h"

namespace marovel::image {

// Over 7.5 bits a byte: 4096 random bytes give about 7.95, a file system's
// first block, zeros and text far less.
bool LooksRandom(std::span<const uint8_t> block);

// The disk's first 4096-byte block (at `dataOffset` in the image), decrypted
// under `key` when there is one; nothing when it cannot be read (too short,
// not the caller's to read: the driver then says why).
std::optional<bool> FirstBlockLooksRandom(const std::string& path, uint64_t dataOffset, const ImageKey* key);

}  // namespace marovel::image
