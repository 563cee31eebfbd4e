// AES-128-CBC keys over libcrypto, their state placed in the caller's key
// object.
#include "host/cng/symmetric_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "host/cng/algorithm_provider.h"
#include "host/cng/cng_properties.h"
#include "host/ke/bugcheck.h"
#include "host/pool/key_census.h"
#include "ke.h"

namespace host::cng {
namespace {

constexpr std::uint64_t kLiveKeyMagic = 0x59454B5345414B48ull;  // "HKAESKEY"

// Every live key record, for handles whose kind is not known and for the
// accounting.
std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

std::unordered_set<const SymmetricKey*>& Registry()
{
    static std::unordered_set<const SymmetricKey*> keys;
    return keys;
}

// The first address in the key object at which the record fits aligned.
void* RecordPlace(PUCHAR keyObject, ULONG keyObjectLength)
{
    void* place = keyObject;
    std::size_t space = keyObjectLength;
    return std::align(alignof(SymmetricKey), sizeof(SymmetricKey), place, space);
}

static_assert(sizeof(SymmetricKey) + alignof(SymmetricKey) - 1 + kAes128KeyLength <= SymmetricKey::kObjectLength,
              "the reported object length must hold the key record and the first round key at any alignment");

// A context with the key schedule set up for one direction, padding off.
EVP_CIPHER_CTX* MakeContext(const UCHAR* secret, bool encrypt)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) {
        return nullptr;
    }
    static constexpr UCHAR kZeroIv[kAesBlockLength] = {};
    if (EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, secret, kZeroIv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

SymmetricKey::SymmetricKey(AlgorithmProvider& provider) : magic_(kLiveKeyMagic), self_(this), provider_(&provider) {}

NTSTATUS SymmetricKey::Create(AlgorithmProvider& provider, PUCHAR keyObject, ULONG keyObjectLength, const UCHAR* secret,
                              ULONG secretLength, SymmetricKey** key)
{
    if (keyObjectLength < kObjectLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The platform also takes 24- and 32-byte secrets (AES-192 and AES-256);
    // the host provides AES-128 only and refuses other lengths as the
    // platform refuses lengths AES has no key size for.
    if (secret == nullptr || secretLength != kAes128KeyLength) {
        return STATUS_INVALID_PARAMETER;
    }
    // Before libcrypto's contexts hold the key too: they are the key object's.
    pool::NoteKeyObjectMade(keyObject, keyObjectLength);
    EVP_CIPHER_CTX* encrypt = MakeContext(secret, true);
    EVP_CIPHER_CTX* decrypt = encrypt == nullptr ? nullptr : MakeContext(secret, false);
    if (decrypt == nullptr) {
        EVP_CIPHER_CTX_free(encrypt);
        return STATUS_NO_MEMORY;
    }
    auto* made = new (RecordPlace(keyObject, keyObjectLength)) SymmetricKey(provider);
    made->encrypt_ = encrypt;
    made->decrypt_ = decrypt;
    std::memcpy(reinterpret_cast<UCHAR*>(made) + sizeof(SymmetricKey), secret, kAes128KeyLength);
    provider.KeyCreated();
    {
        std::lock_guard guard(RegistryLock());
        Registry().insert(made);
    }
    *key = made;
    return STATUS_SUCCESS;
}

SymmetricKey* SymmetricKey::FromKeyHandle(BCRYPT_KEY_HANDLE handle)
{
    if (handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) % alignof(SymmetricKey) != 0) {
        return nullptr;
    }
    auto* key = static_cast<SymmetricKey*>(handle);
    if (key->magic_ != kLiveKeyMagic || key->self_ != key) {
        return nullptr;
    }
    return key;
}

SymmetricKey* SymmetricKey::FromAnyHandle(BCRYPT_HANDLE handle)
{
    std::lock_guard guard(RegistryLock());
    auto found = Registry().find(static_cast<const SymmetricKey*>(handle));
    return found == Registry().end() ? nullptr : const_cast<SymmetricKey*>(*found);
}

std::size_t SymmetricKey::LiveCount()
{
    std::lock_guard guard(RegistryLock());
    return Registry().size();
}

void SymmetricKey::RunCipher(EVP_CIPHER_CTX* context, const UCHAR* input, ULONG length, UCHAR* output)
{
    // libcrypto counts in int; a ULONG may exceed it, so go in block-aligned
    // pieces.
    constexpr ULONG kPiece = (INT_MAX / kAesBlockLength) * kAesBlockLength;
    while (length != 0) {
        ULONG piece = length < kPiece ? length : kPiece;
        int produced = 0;
        if (EVP_CipherUpdate(context, output, &produced, input, static_cast<int>(piece)) != 1 ||
            static_cast<ULONG>(produced) != piece) {
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "libcrypto failed an AES-CBC transform");
        }
        input += piece;
        output += piece;
        length -= piece;
    }
}

// Each context runs one unbroken CBC chain from its creation on: libcrypto
// carries the last ciphertext block from one update to the next, and the
// record keeps a copy of it (chain). A call under another IV is the same
// chain with its first block corrected, so that no call reloads the IV:
// libcrypto's IV load goes through its parameter lookups and costs about a
// quarter of the time of a 4096-byte block.
// - encrypting, the first block goes in as P0 ^ IV ^ chain, which the
//   context turns into E(P0 ^ IV), the block CBC under IV gives;
// - decrypting, the context gives D(C0) ^ chain for the first block, and
//   XOR with chain ^ IV makes it D(C0) ^ IV.
void SymmetricKey::Encrypt(const UCHAR* input, ULONG length, UCHAR* iv, UCHAR* output)
{
    if (length == 0) {
        return;
    }
    std::lock_guard guard(encryptLock_);
    UCHAR first[kAesBlockLength];
    for (ULONG i = 0; i < kAesBlockLength; ++i) {
        first[i] = static_cast<UCHAR>(input[i] ^ iv[i] ^ encryptChain_[i]);
    }
    // The first block is taken out of the input before the output, which may
    // be the same buffer, is written.
    RunCipher(encrypt_, first, kAesBlockLength, output);
    // It held plain text (and the IV): no copy stays on this stack.
    OPENSSL_cleanse(first, sizeof(first));
    RunCipher(encrypt_, input + kAesBlockLength, length - kAesBlockLength, output + kAesBlockLength);
    std::memcpy(encryptChain_, output + length - kAesBlockLength, kAesBlockLength);
    std::memcpy(iv, encryptChain_, kAesBlockLength);
}

void SymmetricKey::Decrypt(const UCHAR* input, ULONG length, UCHAR* iv, UCHAR* output)
{
    if (length == 0) {
        return;
    }
    // The next IV is the last ciphertext block, which an in-place decryption
    // overwrites: keep it first.
    UCHAR nextIv[kAesBlockLength];
    std::memcpy(nextIv, input + length - kAesBlockLength, kAesBlockLength);
    UCHAR correction[kAesBlockLength];
    std::lock_guard guard(decryptLock_);
    for (ULONG i = 0; i < kAesBlockLength; ++i) {
        correction[i] = static_cast<UCHAR>(decryptChain_[i] ^ iv[i]);
    }
    RunCipher(decrypt_, input, length, output);
    for (ULONG i = 0; i < kAesBlockLength; ++i) {
        output[i] ^= correction[i];
    }
    OPENSSL_cleanse(correction, sizeof(correction));
    std::memcpy(decryptChain_, nextIv, kAesBlockLength);
    std::memcpy(iv, nextIv, kAesBlockLength);
}

void SymmetricKey::Destroy()
{
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    provider_->KeyDestroyed();
    {
        std::lock_guard guard(RegistryLock());
        Registry().erase(this);
    }
    // The ended record is cleared, so its handle is refused; the key's bytes
    // after it stay for the key object's owner to wipe.
    void* record = this;
    this->~SymmetricKey();
    RtlSecureZeroMemory(record, sizeof(SymmetricKey));
}

}  // namespace host::cng
