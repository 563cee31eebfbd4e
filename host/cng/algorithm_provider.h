// The object behind a BCRYPT_ALG_HANDLE: one opened "AES" provider and the
// number of keys made from it. Its chaining mode is CBC from the start (the
// platform's default for AES) and CBC is the only mode that can be set, so
// every key is a CBC key. Providers are heap
// objects of the host; their handles are checked against the registry of
// live providers, so a closed or made-up handle is refused rather than
// followed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "cng.h"

namespace host::cng {

class AlgorithmProvider {
public:
    // Opens the provider named `algorithm`. STATUS_NOT_FOUND for an
    // algorithm the host does not provide.
    static NTSTATUS Open(std::u16string_view algorithm, AlgorithmProvider** provider);
    // The live provider behind `handle`, or nullptr.
    static AlgorithmProvider* FromHandle(BCRYPT_HANDLE handle);
    static std::size_t LiveCount();

    BCRYPT_ALG_HANDLE handle() { return this; }

    // Closes and frees the provider. Closing one that still has keys is a
    // caller's fault a verifier stops the system for: the keys would point
    // at a provider that is gone.
    void Close();

    NTSTATUS SetProperty(std::u16string_view property, const UCHAR* input, ULONG inputLength);
    NTSTATUS GetProperty(std::u16string_view property, PUCHAR output, ULONG outputLength, ULONG* result);

    void KeyCreated() { keys_.fetch_add(1, std::memory_order_relaxed); }
    void KeyDestroyed() { keys_.fetch_sub(1, std::memory_order_relaxed); }

private:
    AlgorithmProvider() = default;
    ~AlgorithmProvider() = default;

    std::atomic<unsigned long> keys_{0};
};

}  // namespace host::cng
