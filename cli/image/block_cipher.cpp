// AES-128-CBC per 4096-byte block over libcrypto. The key schedule is set up
// once per cipher, and nothing is loaded into a context per block: each
// context runs one unbroken chain, and a block's own IV is applied to its
// first 16 bytes (libcrypto's IV load costs about a quarter of a block's
// time).
#include "cli/image/block_cipher.h"

#include <stdexcept>

#include "cli/image/secret_bytes.h"

namespace marovel::image {

std::array<uint8_t, 16> BlockIv(uint64_t diskOffset, std::span<const uint8_t, kIvSeedBytes> seed)
{
    std::array<uint8_t, 16> iv{};
    for (size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<uint8_t>(seed[i] ^ static_cast<uint8_t>(diskOffset >> (8 * (i % 8))));
    }
    return iv;
}

namespace {

EVP_CIPHER_CTX* NewContext(bool encrypt, const uint8_t* key)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        throw std::runtime_error("libcrypto could not allocate a cipher context");
    }
    // The chain starts from a zero IV, as the cipher's record of it does.
    static constexpr uint8_t kZeroIv[16] = {};
    if (EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        throw std::runtime_error("libcrypto refused the AES-128-CBC key");
    }
    return context;
}

}  // namespace

BlockCipher::BlockCipher(std::span<const uint8_t, kAesKeyBytes> key, std::span<const uint8_t, kIvSeedBytes> seed)
{
    std::copy(seed.begin(), seed.end(), seed_.begin());
    encrypt_ = NewContext(true, key.data());
    try {
        decrypt_ = NewContext(false, key.data());
    } catch (...) {
        EVP_CIPHER_CTX_free(encrypt_);
        Wipe(seed_.data(), seed_.size());
        throw;
    }
}

BlockCipher::~BlockCipher()
{
    // EVP_CIPHER_CTX_free wipes the key schedule.
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    Wipe(seed_.data(), seed_.size());
}

void BlockCipher::Encrypt(uint64_t diskOffset, std::span<uint8_t> data)
{
    Transform(encrypt_, encryptChain_, true, diskOffset, data);
}

void BlockCipher::Decrypt(uint64_t diskOffset, std::span<uint8_t> data)
{
    Transform(decrypt_, decryptChain_, false, diskOffset, data);
}

// The context last chained from `chain` (the last ciphertext block it
// produced or consumed). Encrypting, the first 16 bytes go in XORed with
// IV ^ chain, so the context's E(P0 ^ chain) is E(P0 ^ IV); decrypting, the
// context's D(C0) ^ chain becomes D(C0) ^ IV with the same XOR afterwards.
void BlockCipher::Transform(EVP_CIPHER_CTX* context, std::array<uint8_t, 16>& chain, bool encrypt, uint64_t diskOffset,
                            std::span<uint8_t> data)
{
    if (diskOffset % kBlockSize != 0 || data.size() % kBlockSize != 0) {
        throw std::invalid_argument("block cipher works on whole 4096-byte blocks");
    }
    for (size_t done = 0; done < data.size(); done += kBlockSize) {
        uint8_t* block = data.data() + done;
        std::array<uint8_t, 16> iv = BlockIv(diskOffset + done, seed_);
        std::array<uint8_t, 16> last;
        std::copy(block + kBlockSize - last.size(), block + kBlockSize, last.begin());
        if (encrypt) {
            for (size_t i = 0; i < iv.size(); ++i)
                block[i] ^= static_cast<uint8_t>(iv[i] ^ chain[i]);
        }
        int produced = 0;
        // Same buffer in and out: CBC in libcrypto allows it.
        if (EVP_CipherUpdate(context, block, &produced, block, static_cast<int>(kBlockSize)) != 1 ||
            produced != static_cast<int>(kBlockSize)) {
            throw std::runtime_error("libcrypto failed to transform a block");
        }
        if (!encrypt) {
            for (size_t i = 0; i < iv.size(); ++i)
                block[i] ^= static_cast<uint8_t>(iv[i] ^ chain[i]);
            chain = last;
        } else {
            std::copy(block + kBlockSize - chain.size(), block + kBlockSize, chain.begin());
        }
    }
}

}  // namespace marovel::image
