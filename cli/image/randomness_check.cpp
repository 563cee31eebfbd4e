/*
 * Measures how evenly a block's byte values are spread and turns that into a yes or no. The file
 * reader fetches one whole block with a single pread, decrypts it in place when given a key, and
 * passes it to the entropy test; no state outlives a call.
 */
#include "cli/image/randomness_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "cli/image/block_cipher.h"

namespace marovel::image {

bool LooksRandom(std::span<const uint8_t> block)
{
    if (block.empty()) {
        return false;
    }
    std::array<size_t, 256> counts{};
    for (uint8_t byte : block) {
        ++counts[byte];
    }
    double bits = 0;
    for (size_t count : counts) {
        // Unused values are skipped because log2(0) is minus infinity and would turn the sum into
        // NaN. Two values at half each add 0.5 + 0.5 = 1 bit; 256 equal counts reach the maximum,
        // 8.
        if (count != 0) {
            const double share = static_cast<double>(count) / static_cast<double>(block.size());
            bits -= share * std::log2(share);
        }
    }
    // Entropy cannot exceed log2 of the block's length, so 181 bytes or fewer never pass.
    return bits > 7.5;
}

std::optional<bool> FirstBlockLooksRandom(const std::string& path, uint64_t dataOffset, const ImageKey* key)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::array<uint8_t, kBlockSize> block{};
    const ssize_t got = pread(fd, block.data(), block.size(), static_cast<off_t>(dataOffset));
    close(fd);
    if (got != static_cast<ssize_t>(block.size())) {
        return std::nullopt;
    }
    if (key != nullptr) {
        BlockCipher cipher(key->aesKey(), key->ivSeed());
        cipher.Decrypt(0, block);
    }
    return LooksRandom(block);
}

}  // namespace marovel::image
