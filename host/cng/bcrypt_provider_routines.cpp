// The exported provider routines: open, properties, close. PASSIVE_LEVEL.
#include "cng.h"
#include "host/cng/algorithm_provider.h"
#include "host/cng/cng_accounting.h"
#include "host/cng/cng_properties.h"
#include "host/cng/symmetric_key.h"
#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"

namespace host::cng {

// Exposes the providers as exported calls and reports how many providers and keys are live. Each
// exported routine checks the IRQL, then the fault plan, then its arguments, and only after that
// resolves a handle or opens a provider. The two property calls take a provider or a key handle
// and try the provider registry first.
std::size_t LiveProviderCount()
{
    return AlgorithmProvider::LiveCount();
}

// This counts the registry of keys, which is separate from the per-provider count that closing
// checks. Creating and destroying a key updates both.
std::size_t LiveKeyCount()
{
    return SymmetricKey::LiveCount();
}

}  // namespace host::cng

using host::cng::AlgorithmProvider;
using host::cng::SymmetricKey;

extern "C" NTSTATUS NTAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                                      LPCWSTR pszImplementation, ULONG dwFlags)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "BCryptOpenAlgorithmProvider");
    NTSTATUS injected;
    if (host::fault::ShouldFail("BCryptOpenAlgorithmProvider", &injected)) {
        return injected;
    }
    if (pszImplementation != nullptr) {
        host::Unsupported("BCryptOpenAlgorithmProvider", "naming an implementation");
    }
    if (dwFlags != 0) {
        host::Unsupported("BCryptOpenAlgorithmProvider", "flags other than 0");
    }
    if (phAlgorithm == nullptr || pszAlgId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Opening into a local means *phAlgorithm is written only on success.
    AlgorithmProvider* provider = nullptr;
    NTSTATUS status = AlgorithmProvider::Open(host::cng::TextOf(pszAlgId), &provider);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *phAlgorithm = provider->handle();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                                            ULONG dwFlags)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "BCryptSetProperty");
    NTSTATUS injected;
    if (host::fault::ShouldFail("BCryptSetProperty", &injected)) {
        return injected;
    }
    if (dwFlags != 0) {
        host::Unsupported("BCryptSetProperty", "flags other than 0");
    }
    if (pszProperty == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A key handle is simply not found here, since the lookup compares addresses without reading
    // the object.
    if (AlgorithmProvider* provider = AlgorithmProvider::FromHandle(hObject)) {
        return provider->SetProperty(host::cng::TextOf(pszProperty), pbInput, cbInput);
    }
    // The kind of hObject is unknown at this point, so the key is looked up in the registry.
    // FromKeyHandle would read fields through a pointer that may not be a key.
    if (SymmetricKey::FromAnyHandle(hObject) != nullptr) {
        host::Unsupported("BCryptSetProperty", "setting a property of a key");
    }
    return STATUS_INVALID_HANDLE;
}

extern "C" NTSTATUS NTAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                                            ULONG* pcbResult, ULONG dwFlags)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "BCryptGetProperty");
    NTSTATUS injected;
    if (host::fault::ShouldFail("BCryptGetProperty", &injected)) {
        return injected;
    }
    if (dwFlags != 0) {
        host::Unsupported("BCryptGetProperty", "flags other than 0");
    }
    // pcbResult is required even when a buffer is given, because the value's size is always
    // reported through it.
    if (pszProperty == nullptr || pcbResult == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The view refers to the caller's string and copies nothing, so it is good only for the
    // duration of the call.
    std::u16string_view property = host::cng::TextOf(pszProperty);
    if (AlgorithmProvider* provider = AlgorithmProvider::FromHandle(hObject)) {
        return provider->GetProperty(property, pbOutput, cbOutput, pcbResult);
    }
    if (SymmetricKey::FromAnyHandle(hObject) != nullptr) {
        // A key answers with the same constants as its provider, so no state of the key is read.
        // ObjectLength is answered for providers only.
        if (property == host::cng::kBlockLengthProperty) {
            ULONG length = host::cng::kAesBlockLength;
            // With a NULL pbOutput this succeeds and reports sizeof(ULONG); with a shorter buffer
            // it reports the same size but fails.
            return host::cng::ReturnProperty(&length, sizeof(length), pbOutput, cbOutput, pcbResult);
        }
        if (property == host::cng::kChainingModeProperty) {
            return host::cng::ReturnChainingModeCbc(pbOutput, cbOutput, pcbResult);
        }
        host::Unsupported("BCryptGetProperty", "a key property other than BlockLength and ChainingMode");
    }
    return STATUS_INVALID_HANDLE;
}

extern "C" NTSTATUS NTAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "BCryptCloseAlgorithmProvider");
    NTSTATUS injected;
    // An injected failure leaves the provider open and counted as live, so the caller still has to
    // close it.
    if (host::fault::ShouldFail("BCryptCloseAlgorithmProvider", &injected)) {
        return injected;
    }
    if (dwFlags != 0) {
        host::Unsupported("BCryptCloseAlgorithmProvider", "flags other than 0");
    }
    AlgorithmProvider* provider = AlgorithmProvider::FromHandle(hAlgorithm);
    if (provider == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Close deletes the object, so provider must not be touched afterwards. All keys made from it
    // must already be destroyed, or Close stops the system instead of returning.
    provider->Close();
    return STATUS_SUCCESS;
}
