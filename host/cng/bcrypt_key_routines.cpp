// The exported key routines: generate, encrypt, decrypt, destroy.
// PASSIVE_LEVEL, except that the host lets encryption and decryption run at
// any IRQL (they touch only the caller's memory and the key's own state).
#include <cstdint>

#include "cng.h"
#include "host/cng/algorithm_provider.h"
#include "host/cng/cng_properties.h"
#include "host/cng/symmetric_key.h"
#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"

using host::cng::AlgorithmProvider;
using host::cng::SymmetricKey;

namespace {

// Checks the arguments of the exported key calls and hands them to SymmetricKey. Generating
// resolves the provider and builds the key inside the caller's buffer; encrypting and decrypting
// share CheckTransform, which tells errors, size queries and real transforms apart; destroying
// ends the key. Every exported routine asks the fault plan before it looks at its arguments, so an
// injected failure leaves the key and the caller's buffers as they were.
bool PartlyOverlap(const UCHAR* a, const UCHAR* b, ULONG length)
{
    auto x = reinterpret_cast<std::uintptr_t>(a);
    auto y = reinterpret_cast<std::uintptr_t>(b);
    // The ranges exclude their ends: with length 32, buffers at 0x1000 and 0x1010 overlap, while
    // 0x1000 and 0x1020 only touch. Equal addresses are an in-place transform and do not count,
    // and a length of 0 never overlaps.
    return x != y && x < y + length && y < x + length;
}

// The checks BCryptEncrypt and BCryptDecrypt share, in the platform's order.
// On success *key is the key and the transform may run; STATUS_SUCCESS with
// *key NULL means the caller only asked for the output size.
NTSTATUS CheckTransform(const char* routine, BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
                        PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags,
                        SymmetricKey** key)
{
    *key = nullptr;
    // The lookup reads the record in the caller's key object and takes no lock. The result stays
    // in a local so that *key is still NULL on the size-only path.
    SymmetricKey* found = SymmetricKey::FromKeyHandle(hKey);
    if (found == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (dwFlags != 0) {
        host::Unsupported(routine, "padding or other flags");
    }
    if (pPaddingInfo != nullptr) {
        host::Unsupported(routine, "padding information with a symmetric key");
    }
    if (pbIV == nullptr) {
        host::Unsupported(routine, "CBC without an IV buffer");
    }
    // The IV must be exactly one block because the transform both reads it and writes the next one
    // back. A NULL input passes only with a zero length.
    if (cbIV != host::cng::kAesBlockLength || pcbResult == nullptr || (pbInput == nullptr && cbInput != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // There is no padding, so 4096 bytes pass and 100 do not. This also makes the output size
    // equal to the input size.
    if (cbInput % host::cng::kAesBlockLength != 0) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    *pcbResult = cbInput;
    if (pbOutput == nullptr) {
        return STATUS_SUCCESS;
    }
    // The needed size has already been reported: 48 bytes in with room for 32 fails here with
    // *pcbResult at 48.
    if (cbOutput < cbInput) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The same buffer works because the key saves the blocks it still needs before writing. With
    // shifted buffers, output could overwrite input not yet read.
    if (PartlyOverlap(pbInput, pbOutput, cbInput)) {
        host::Unsupported(routine, "input and output that overlap without being the same buffer");
    }
    *key = found;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS NTAPI BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                                     PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                                     ULONG cbSecret, ULONG dwFlags)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "BCryptGenerateSymmetricKey");
    NTSTATUS injected;
    if (host::fault::ShouldFail("BCryptGenerateSymmetricKey", &injected)) {
        return injected;
    }
    AlgorithmProvider* provider = AlgorithmProvider::FromHandle(hAlgorithm);
    if (provider == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (dwFlags != 0) {
        host::Unsupported("BCryptGenerateSymmetricKey", "flags other than 0");
    }
    if (pbKeyObject == nullptr) {
        host::Unsupported("BCryptGenerateSymmetricKey", "a key object the provider allocates");
    }
    if (phKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SymmetricKey* key = nullptr;
    // The key record is placed inside pbKeyObject, so the caller must keep that memory in place
    // until the key is destroyed. *phKey is written only after success.
    NTSTATUS status = SymmetricKey::Create(*provider, pbKeyObject, cbKeyObject, pbSecret, cbSecret, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *phKey = key->handle();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
                                        PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult,
                                        ULONG dwFlags)
{
    NTSTATUS injected;
    if (host::fault::ShouldFail("BCryptEncrypt", &injected)) {
        return injected;
    }
    SymmetricKey* key = nullptr;
    NTSTATUS status = CheckTransform("BCryptEncrypt", hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput,
                                     cbOutput, pcbResult, dwFlags, &key);
    // Success alone is not enough: a size query also succeeds, but with a NULL key.
    if (NT_SUCCESS(status) && key != nullptr) {
        // The last ciphertext block is written back to pbIV, so a following call with the same IV
        // buffer continues the chain. Zero-length input leaves the IV unchanged.
        key->Encrypt(pbInput, cbInput, pbIV, pbOutput);
    }
    return status;
}

extern "C" NTSTATUS NTAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
                                        PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult,
                                        ULONG dwFlags)
{
    NTSTATUS injected;
    if (host::fault::ShouldFail("BCryptDecrypt", &injected)) {
        return injected;
    }
    SymmetricKey* key = nullptr;
    NTSTATUS status = CheckTransform("BCryptDecrypt", hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput,
                                     cbOutput, pcbResult, dwFlags, &key);
    if (NT_SUCCESS(status) && key != nullptr) {
        // pbIV receives the last ciphertext block, which Decrypt saves before writing output, so
        // it is right even when decrypting in place.
        key->Decrypt(pbInput, cbInput, pbIV, pbOutput);
    }
    return status;
}

extern "C" NTSTATUS NTAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "BCryptDestroyKey");
    NTSTATUS injected;
    // An injected failure returns before anything is released: the key stays live and still counts
    // against its provider.
    if (host::fault::ShouldFail("BCryptDestroyKey", &injected)) {
        return injected;
    }
    SymmetricKey* key = SymmetricKey::FromKeyHandle(hKey);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // This frees the cipher contexts, lowers the provider's key count and clears the record, but
    // leaves the key object's memory to the caller. It has to happen before the provider is
    // closed, since closing one that has keys stops the system.
    key->Destroy();
    return STATUS_SUCCESS;
}
