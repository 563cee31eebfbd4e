// The object behind a BCRYPT_KEY_HANDLE: an AES-128-CBC key whose state lives
// in the caller's key object. The handle points into that memory; the key
// schedule is set up once, in one libcrypto context per direction, and a
// call loads nothing into it: each context runs one chain, and a call's own IV
// is applied to its first block.
//
// The platform keeps the expanded key schedule itself in the key object. Here
// the schedule lives in libcrypto's contexts (opaque memory it allocates); the
// key object holds the key record with the contexts and the schedule's first
// round key, which for AES is the key itself, so the caller's memory carries
// the secret for the key's whole lifetime, as the platform's does.
//
// The platform does not promise to wipe the key object when the key is
// destroyed: the memory is the caller's, to wipe before it frees it. The host
// leaves the key's bytes there, so a caller that frees its key object unwiped
// is caught by the pool's secret scan instead of being covered for.
#pragma once

#include <cstdint>
#include <mutex>

#include "cng.h"
#include "host/cng/cng_properties.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace host::cng {

class AlgorithmProvider;

class SymmetricKey {
public:
    // The key object size the provider reports: room for the record wherever
    // the caller's memory is aligned.
    static constexpr ULONG kObjectLength = 512;

    // Makes a key from a 16-byte secret inside keyObject. STATUS_BUFFER_TOO_SMALL
    // when keyObjectLength is below kObjectLength, STATUS_INVALID_PARAMETER for
    // another secret length, STATUS_NO_MEMORY when libcrypto cannot set up.
    static NTSTATUS Create(AlgorithmProvider& provider, PUCHAR keyObject, ULONG keyObjectLength, const UCHAR* secret,
                           ULONG secretLength, SymmetricKey** key);
    // The live key behind a handle that routines taking only keys are given,
    // or nullptr for NULL or a destroyed key. A handle is a pointer into the
    // caller's key object and is checked by the record it finds there, with
    // no lock on the encryption path: a key object that was freed cannot be
    // told apart, as on the platform.
    static SymmetricKey* FromKeyHandle(BCRYPT_KEY_HANDLE handle);
    // The live key behind a handle that may be anything (a provider, a key,
    // a closed handle), looked up without reading through it.
    static SymmetricKey* FromAnyHandle(BCRYPT_HANDLE handle);
    static std::size_t LiveCount();

    BCRYPT_KEY_HANDLE handle() { return this; }

    // CBC over `length` bytes (a multiple of 16) from `input` to `output`,
    // which may be the same buffer; `iv` is read and then replaced with the
    // last ciphertext block so that a following call continues the chain.
    void Encrypt(const UCHAR* input, ULONG length, UCHAR* iv, UCHAR* output);
    void Decrypt(const UCHAR* input, ULONG length, UCHAR* iv, UCHAR* output);

    // Frees the contexts and ends the record, so that its handle is refused
    // from now on; the key object may be freed afterwards, once its owner has
    // wiped it.
    void Destroy();

private:
    explicit SymmetricKey(AlgorithmProvider& provider);
    ~SymmetricKey() = default;

    // Runs the cipher of `context` over the buffer in pieces libcrypto's int
    // lengths can take; the context carries the chain from piece to piece.
    static void RunCipher(EVP_CIPHER_CTX* context, const UCHAR* input, ULONG length, UCHAR* output);

    std::uint64_t magic_;
    const SymmetricKey* self_;  // == this while the key lives
    AlgorithmProvider* provider_;
    // One context per direction, each used by one call at a time: a key may be
    // used by several threads at once, as the platform's keys may.
    std::mutex encryptLock_;
    std::mutex decryptLock_;
    EVP_CIPHER_CTX* encrypt_ = nullptr;
    EVP_CIPHER_CTX* decrypt_ = nullptr;
    // The last ciphertext block each context has chained from (under its
    // lock): the zero IV it was made with, then the last block it produced or
    // consumed.
    UCHAR encryptChain_[kAesBlockLength] = {};
    UCHAR decryptChain_[kAesBlockLength] = {};
    // The schedule's first round key, the key itself, follows the record in
    // the key object.
};

}  // namespace host::cng
