// The encrypted image format on the user-mode side: every 4096-byte block
// of the data region is AES-128-CBC encrypted by itself, without padding,
// under IV = seed XOR (the block's disk offset as 8 little-endian bytes,
// written twice). The driver reads and writes the same format; the CLI uses
// this to fill a new image with encrypted zeros, the demo to show what the
// file holds, and the benchmark to measure raw AES.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace marovel::image {

constexpr size_t kBlockSize = 4096;
constexpr size_t kAesKeyBytes = 16;
constexpr size_t kIvSeedBytes = 16;

// The IV of the block at `diskOffset` (a multiple of 4096, counted from the
// start of the virtual disk, never from the start of the file).
std::array<uint8_t, 16> BlockIv(uint64_t diskOffset, std::span<const uint8_t, kIvSeedBytes> seed);

class BlockCipher {
public:
    BlockCipher(std::span<const uint8_t, kAesKeyBytes> key, std::span<const uint8_t, kIvSeedBytes> seed);
    ~BlockCipher();
    BlockCipher(const BlockCipher&) = delete;
    BlockCipher& operator=(const BlockCipher&) = delete;

    // Transforms whole blocks in place; `data` starts at `diskOffset`, both
    // multiples of 4096. Throws std::runtime_error when libcrypto fails.
    void Encrypt(uint64_t diskOffset, std::span<uint8_t> data);
    void Decrypt(uint64_t diskOffset, std::span<uint8_t> data);

private:
    void Transform(EVP_CIPHER_CTX* context, std::array<uint8_t, 16>& chain, bool encrypt, uint64_t diskOffset,
                   std::span<uint8_t> data);

    EVP_CIPHER_CTX* encrypt_ = nullptr;
    EVP_CIPHER_CTX* decrypt_ = nullptr;
    // The last ciphertext block each context chained from: its zero IV first.
    std::array<uint8_t, 16> encryptChain_{};
    std::array<uint8_t, 16> decryptChain_{};
    std::array<uint8_t, kIvSeedBytes> seed_{};
};

}  // namespace marovel::image
