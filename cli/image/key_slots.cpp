// Key slots over libcrypto: scrypt, AES-256-GCM and HMAC-SHA256. Every
// intermediate key is in SecretBytes, so it is wiped on every path.
#include "cli/image/key_slots.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace marovel::image {
namespace {

// Seals one image key into independent slots and recovers it from any slot whose secret is known.
// A slot's secret becomes a 32-byte wrapping key, through scrypt for a passphrase or directly for
// a key file, and AES-256-GCM wraps the image key under it. The GCM tag covers the header's fixed
// fields and the slot's public ones, so those must be final before a slot is sealed. A separate
// HMAC, keyed from the image key and this label, covers the header with its slots, so it is
// computed last and checked once a slot has opened.
constexpr char kMacLabel[] = "marovel header mac";  // 18 bytes, no NUL

void RandomFill(uint8_t* data, size_t size)
{
    if (RAND_bytes(data, static_cast<int>(size)) != 1) {
        throw std::runtime_error("the system's random generator failed");
    }
}

// The 32-byte key that seals the slot, or nothing when the secret is of the
// other kind (a passphrase never opens a key-file slot, nor the reverse).
std::optional<SecretBytes> WrappingKey(const KeySlot& slot, const SlotSecret& secret)
{
    if (slot.kind != secret.kind) {
        return std::nullopt;
    }
    SecretBytes derived(32);
    if (slot.kind == SlotKind::KeyFile) {
        if (secret.bytes.size() != kKeyFileSecretBytes) {
            return std::nullopt;
        }
        std::memcpy(derived.data(), secret.bytes.data(), 32);
        return derived;
    }
    // libcrypto refuses to run when its estimate exceeds this limit, and its own default of 32 MiB
    // is too low for N = 2^17 with r = 8. The extra 1 MiB leaves a margin over the computed need.
    const uint64_t maxMemory = ScryptMemory(slot.scrypt) + (uint64_t{1} << 20);
    if (EVP_PBE_scrypt(reinterpret_cast<const char*>(secret.bytes.data()), secret.bytes.size(), slot.salt.data(),
                       slot.salt.size(), slot.scrypt.n, slot.scrypt.r, slot.scrypt.p, maxMemory, derived.data(),
                       derived.size()) != 1) {
        throw std::runtime_error("scrypt failed (not enough memory for the slot's parameters?)");
    }
    return derived;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// A GCM context with the slot's additional data fed: the header's fixed
// fields, then the slot's public fields.
CipherContext NewSlotGcm(bool encrypt, const SecretBytes& key, const HeaderV2& header, const KeySlot& slot)
{
    CipherContext context(EVP_CIPHER_CTX_new());
    // Set up in two steps because the nonce length has to be in place before the nonce is loaded.
    // The first call picks cipher and direction, the last loads key and nonce, and its -1 keeps
    // the direction.
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), slot.nonce.data(), -1) != 1) {
        throw std::runtime_error("libcrypto could not set up AES-256-GCM");
    }
    HeaderV2Bytes headerBytes = SerializeHeaderV2(header);
    std::array<uint8_t, kSlotBytes> slotBytes = SerializeSlot(slot);
    int ignored = 0;
    // A null output pointer marks the input as additional data: authenticated, not encrypted.
    // Sealing and opening must feed the same bytes in the same order, or the tag will not verify.
    if (EVP_CipherUpdate(context.get(), nullptr, &ignored, headerBytes.data(), static_cast<int>(kFixedFieldBytes)) !=
            1 ||
        EVP_CipherUpdate(context.get(), nullptr, &ignored, slotBytes.data(), static_cast<int>(kSlotPublicBytes)) != 1) {
        throw std::runtime_error("libcrypto refused the slot's additional data");
    }
    return context;
}

}  // namespace

KeySlot SealSlot(const HeaderV2& header, const ImageKey& key, const SlotSecret& secret,
                 const ScryptParameters& parameters)
{
    KeySlot slot;
    slot.kind = secret.kind;
    slot.addedAt = static_cast<uint64_t>(std::time(nullptr));
    if (secret.kind == SlotKind::Passphrase) {
        slot.scrypt = parameters;
        RandomFill(slot.salt.data(), slot.salt.size());
    } else if (secret.bytes.size() != kKeyFileSecretBytes) {
        throw std::invalid_argument("a key-file slot takes a 32-byte key");
    }
    // Salt and nonce are filled before the key derivation and the GCM setup below, which read them
    // from the slot. A new nonce at every sealing matters because GCM breaks down when one repeats
    // under the same key, and a key-file slot uses the same wrapping key each time.
    RandomFill(slot.nonce.data(), slot.nonce.size());
    // Holds a value here: the slot's kind was copied from the secret, and a key-file secret of the
    // wrong length has already thrown.
    std::optional<SecretBytes> wrappingKey = WrappingKey(slot, secret);
    CipherContext context = NewSlotGcm(true, *wrappingKey, header, slot);
    int produced = 0;
    int final = 0;
    // GCM output is as long as its input, so 32 bytes go in and 32 come out. The tag can be
    // fetched only after the final call.
    if (EVP_CipherUpdate(context.get(), slot.wrapped.data(), &produced, key.material().data(),
                         static_cast<int>(key.material().size())) != 1 ||
        produced != static_cast<int>(kWrappedBytes) ||
        EVP_CipherFinal_ex(context.get(), slot.wrapped.data() + produced, &final) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), slot.tag.data()) != 1) {
        throw std::runtime_error("libcrypto failed to wrap the image key");
    }
    return slot;
}

bool OpenSlot(const HeaderV2& header, size_t index, const SlotSecret& secret, ImageKey* key)
{
    const KeySlot& slot = header.slots.at(index);
    if (slot.kind == SlotKind::Empty) {
        return false;
    }
    std::optional<SecretBytes> wrappingKey = WrappingKey(slot, secret);
    if (!wrappingKey) {
        return false;
    }
    CipherContext context = NewSlotGcm(false, *wrappingKey, header, slot);
    // One cipher block larger than the key, as room for libcrypto's output; FromMaterial cuts it
    // back to 32 bytes.
    SecretBytes plain(kWrappedBytes + 16);
    int produced = 0;
    if (EVP_CipherUpdate(context.get(), plain.data(), &produced, slot.wrapped.data(),
                         static_cast<int>(kWrappedBytes)) != 1 ||
        produced != static_cast<int>(kWrappedBytes)) {
        throw std::runtime_error("libcrypto failed to unwrap the image key");
    }
    // A copy, because the control call takes a non-const pointer and the slot is const.
    std::array<uint8_t, kTagBytes> tag = slot.tag;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
        throw std::runtime_error("libcrypto refused the GCM tag");
    }
    int final = 0;
    // The tag is compared here, so until this succeeds the bytes in plain are unverified. A wrong
    // secret and a changed public field fail alike, which is why this returns false instead of
    // throwing.
    if (EVP_CipherFinal_ex(context.get(), plain.data() + produced, &final) != 1) {
        return false;
    }
    *key = ImageKey::FromMaterial(std::move(plain));
    return true;
}

std::array<uint8_t, 32> ComputeHeaderMac(const HeaderV2& header, const ImageKey& key)
{
    // The MAC key is SHA-256 of the label, then the image key, hashed in two
    // parts rather than from a buffer holding both (one copy of the key
    // fewer); the digest's context is wiped when it is freed.
    SecretBytes macKey(SHA256_DIGEST_LENGTH);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned int digested = 0;
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), kMacLabel, sizeof(kMacLabel) - 1) != 1 ||
        EVP_DigestUpdate(digest.get(), key.material().data(), 32) != 1 ||
        EVP_DigestFinal_ex(digest.get(), macKey.data(), &digested) != 1 || digested != macKey.size()) {
        throw std::runtime_error("libcrypto failed to derive the header MAC key");
    }
    HeaderV2Bytes bytes = SerializeHeaderV2(header);
    std::array<uint8_t, 32> mac{};
    unsigned int length = 0;
    // The hash stops at kHeaderMacOffset, which leaves the stored MAC out of its own input. That
    // lets UpgradedHeader call this before header.mac is set and HeaderMacMatches call it
    // afterwards with the same result.
    if (HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()), bytes.data(), kHeaderMacOffset, mac.data(),
             &length) == nullptr ||
        length != mac.size()) {
        throw std::runtime_error("libcrypto failed to compute the header MAC");
    }
    return mac;
}

bool HeaderMacMatches(const HeaderV2& header, const ImageKey& key)
{
    std::array<uint8_t, 32> expected = ComputeHeaderMac(header, key);
    // Compares in time that does not depend on where the first difference lies, unlike memcmp.
    return CRYPTO_memcmp(expected.data(), header.mac.data(), expected.size()) == 0;
}

UnlockResult UnlockV2(const HeaderV2& header, const SlotSecret& secret, const SlotChoice& choice, ImageKey* key)
{
    for (size_t i = 0; i < kSlotCount; ++i) {
        // When both choices name the same slot, none is tried and the result is WrongSecret.
        if ((choice.only && *choice.only != i) || (choice.excluded && *choice.excluded == i)) {
            continue;
        }
        // A local key, so the caller's *key stays as it was until the MAC has matched too.
        ImageKey candidate;
        if (!OpenSlot(header, i, secret, &candidate)) {
            continue;
        }
        // The tag has already shown the secret to be right, so a mismatch ends the search instead
        // of moving on to the next slot. The index returned is that of the slot that opened.
        if (!HeaderMacMatches(header, candidate)) {
            return {UnlockStatus::Altered, i};
        }
        *key = std::move(candidate);
        return {UnlockStatus::Unlocked, i};
    }
    return {UnlockStatus::WrongSecret, 0};
}

HeaderV2 UpgradedHeader(const ImageHeader& v1, const ImageKey& key, const SecretBytes& passphrase)
{
    HeaderV2 header;
    header.cipher = v1.cipher;
    header.dataOffset = v1.dataOffset;
    header.flags = v1.flags;
    header.dataLength = v1.dataLength;
    SlotSecret secret{SlotKind::Passphrase, SecretBytes(passphrase.data(), passphrase.size())};
    // Sealing comes after the fixed fields are copied, because the slot's tag covers them, and
    // before the MAC, which covers the slot. Setting a field later would invalidate one or both.
    // The scrypt cost carries over from version 1, but SealSlot draws a new salt and nonce.
    header.slots[0] = SealSlot(header, key, secret, v1.scrypt);
    header.mac = ComputeHeaderMac(header, key);
    return header;
}

}  // namespace marovel::image
