// scrypt and AES-256-GCM over libcrypto. Every intermediate key is in
// SecretBytes, so it is wiped when the call returns, on every path.
#include "cli/image/key_wrap.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace marovel::image {
namespace {

// Wraps an image key in a version-1 header under a passphrase and unwraps it again. Both
// directions derive a 32-byte key with scrypt from the passphrase and the header's salt, then run
// AES-256-GCM with the header's public fields as additional data. WrapKey and Rewrap differ only
// in the header they start from and share Seal, which draws the salt and nonce here. UnwrapKey
// repeats the derivation from the stored fields and releases the key only once the tag verifies.
// ImageKey holds exactly 32 bytes, however it is made.
void RandomFill(uint8_t* data, size_t size)
{
    if (RAND_bytes(data, static_cast<int>(size)) != 1) {
        throw std::runtime_error("the system's random generator failed");
    }
}

// Reads the salt and scrypt parameters from the header, so both must be final before the call. The
// same passphrase gives a different key once either changes.
SecretBytes DeriveWrappingKey(const SecretBytes& passphrase, const ImageHeader& header)
{
    SecretBytes derived(32);
    const uint64_t maxMemory = ScryptMemory(header.scrypt) + (uint64_t{1} << 20);
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(passphrase.data()), passphrase.size(), header.salt.data(),
                       header.salt.size(), header.scrypt.n, header.scrypt.r, header.scrypt.p, maxMemory, derived.data(),
                       derived.size()) != 1) {
        throw std::runtime_error("scrypt failed (not enough memory for the header's parameters?)");
    }
    return derived;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

CipherContext NewGcm(bool encrypt, const SecretBytes& key, const ImageHeader& header)
{
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), header.nonce.data(), -1) != 1) {
        throw std::runtime_error("libcrypto could not set up AES-256-GCM");
    }
    // The public fields are authenticated: bytes 0..91 of the serialised header.
    std::array<uint8_t, kHeaderBytes> bytes = SerializeHeader(header);
    int ignored = 0;
    if (EVP_CipherUpdate(context.get(), nullptr, &ignored, bytes.data(), static_cast<int>(kAuthenticatedBytes)) != 1) {
        throw std::runtime_error("libcrypto refused the header's additional data");
    }
    return context;
}

// Works on its own copy of the header, so the caller's is unchanged if anything throws. The public
// fields must already hold their final values, because the tag covers them; the salt and nonce are
// drawn first for the same reason as well as for the derivation.
ImageHeader Seal(ImageHeader header, const ImageKey& key, const SecretBytes& passphrase)
{
    RandomFill(header.salt.data(), header.salt.size());
    RandomFill(header.nonce.data(), header.nonce.size());
    SecretBytes wrappingKey = DeriveWrappingKey(passphrase, header);
    CipherContext context = NewGcm(true, wrappingKey, header);
    int produced = 0;
    int final = 0;
    // The image key's 32 bytes fill header.wrapped exactly. wrapped and tag lie past byte 91, so
    // writing them does not disturb the authenticated part.
    if (EVP_CipherUpdate(context.get(), header.wrapped.data(), &produced, key.material().data(),
                         static_cast<int>(key.material().size())) != 1 ||
        produced != static_cast<int>(kWrappedBytes) ||
        EVP_CipherFinal_ex(context.get(), header.wrapped.data() + produced, &final) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), header.tag.data()) != 1) {
        throw std::runtime_error("libcrypto failed to wrap the image key");
    }
    return header;
}

}  // namespace

ImageKey::ImageKey() : material_(32) {}

ImageKey ImageKey::Random()
{
    ImageKey key;
    RandomFill(key.material_.data(), key.material_.size());
    return key;
}

// Takes over a buffer that may be longer than the key and keeps its first 32 bytes, so callers can
// pass a work buffer without making another copy: 48 bytes from an unwrap, 68 from a key file.
// Only a shorter one is refused.
ImageKey ImageKey::FromMaterial(SecretBytes material)
{
    if (material.size() < 32) {
        throw std::invalid_argument("an image key is 32 bytes");
    }
    material.Truncate(32);
    return ImageKey(std::move(material));
}

// Unlike FromMaterial, wants exactly 32 bytes and copies them; the caller still has its own copy
// to wipe.
ImageKey ImageKey::FromBytes(std::span<const uint8_t> bytes)
{
    if (bytes.size() != 32) {
        throw std::invalid_argument("an image key is 32 bytes");
    }
    ImageKey key;
    std::copy(bytes.begin(), bytes.end(), key.material_.data());
    return key;
}

ImageHeader WrapKey(const ImageKey& key, const SecretBytes& passphrase, const ScryptParameters& parameters,
                    uint64_t dataOffset, uint64_t dataLength)
{
    ImageHeader header;
    header.scrypt = parameters;
    header.dataOffset = dataOffset;
    header.dataLength = dataLength;
    return Seal(header, key, passphrase);
}

// Changes the passphrase without touching the image data: the key and the data window stay, while
// salt, nonce, wrapped bytes and tag are replaced. The key must be the one the image is encrypted
// with, as nothing here compares it with the old header.
ImageHeader Rewrap(const ImageHeader& header, const ImageKey& key, const SecretBytes& newPassphrase,
                   const ScryptParameters& parameters)
{
    ImageHeader next = header;
    next.scrypt = parameters;
    return Seal(next, key, newPassphrase);
}

// WrongPassphrase also covers a header whose public fields, wrapped bytes or tag were changed,
// since one tag check decides them all. Failures of libcrypto itself, such as scrypt running out
// of memory, throw instead. *key is written only on success.
UnwrapResult UnwrapKey(const ImageHeader& header, const SecretBytes& passphrase, ImageKey* key)
{
    SecretBytes wrappingKey = DeriveWrappingKey(passphrase, header);
    CipherContext context = NewGcm(false, wrappingKey, header);
    SecretBytes plain(kWrappedBytes + 16);
    int produced = 0;
    if (EVP_CipherUpdate(context.get(), plain.data(), &produced, header.wrapped.data(),
                         static_cast<int>(kWrappedBytes)) != 1 ||
        produced != static_cast<int>(kWrappedBytes)) {
        throw std::runtime_error("libcrypto failed to unwrap the image key");
    }
    std::array<uint8_t, kTagBytes> tag = header.tag;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
        throw std::runtime_error("libcrypto refused the GCM tag");
    }
    int final = 0;
    // Decryption above yields bytes for any key, right or wrong; this call is what verifies them
    // against the tag.
    if (EVP_CipherFinal_ex(context.get(), plain.data() + produced, &final) != 1) {
        return UnwrapResult::WrongPassphrase;
    }
    *key = ImageKey::FromMaterial(std::move(plain));
    return UnwrapResult::Unlocked;
}

}  // namespace marovel::image
