// Wrapping an image's key under a passphrase: scrypt turns the passphrase
// and the header's salt into a 32-byte key, which seals the image's AES key
// and IV seed with AES-256-GCM. The GCM tag makes a wrong passphrase an
// error instead of garbage on the disk.
#pragma once

#include "cli/image/image_header.h"
#include "cli/image/secret_bytes.h"

#include <utility>

namespace marovel::image {

// An image's data key: the 16-byte AES-128 key and the 16-byte IV seed.
class ImageKey {
public:
    ImageKey();  // all zero
    static ImageKey Random();
    // From 32 bytes: key, then seed.
    static ImageKey FromBytes(std::span<const uint8_t> bytes);
    // Takes over the memory of 32 bytes or more of key material (key, then
    // seed) instead of copying it; what follows the 32 bytes is wiped.
    static ImageKey FromMaterial(SecretBytes material);

    std::span<const uint8_t, 16> aesKey() const { return std::span<const uint8_t, 16>(material_.data(), 16); }
    std::span<const uint8_t, 16> ivSeed() const { return std::span<const uint8_t, 16>(material_.data() + 16, 16); }
    const SecretBytes& material() const { return material_; }

private:
    explicit ImageKey(SecretBytes material) : material_(std::move(material)) {}

    SecretBytes material_;
};

enum class UnwrapResult { Unlocked, WrongPassphrase };

// A new header for `key` under `passphrase`: fresh salt and nonce.
// Throws std::runtime_error when libcrypto fails.
ImageHeader WrapKey(const ImageKey& key, const SecretBytes& passphrase, const ScryptParameters& parameters,
                    uint64_t dataOffset, uint64_t dataLength);

// Unwraps the key; WrongPassphrase also covers a header whose public fields
// were altered. Throws std::runtime_error when libcrypto fails otherwise.
UnwrapResult UnwrapKey(const ImageHeader& header, const SecretBytes& passphrase, ImageKey* key);

// The same header with the key wrapped under another passphrase (new salt
// and nonce); the data key, and so the data, stay as they are.
ImageHeader Rewrap(const ImageHeader& header, const ImageKey& key, const SecretBytes& newPassphrase,
                   const ScryptParameters& parameters);

}  // namespace marovel::image
