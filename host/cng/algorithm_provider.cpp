// Algorithm providers: opening, the registry of live handles, properties and
// closing.
#include "host/cng/algorithm_provider.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "host/cng/cng_properties.h"
#include "host/cng/symmetric_key.h"
#include "host/ke/bugcheck.h"
#include "ke.h"

namespace host::cng {
namespace {

// Keeps the set of open providers and answers property calls on them. Open adds a new heap object
// to a set guarded by one mutex, FromHandle gives a pointer back only if it is in that set, and
// Close takes it out before freeing it. Each object's key count decides whether Close may go
// ahead. Setting the chaining mode stores nothing, because CBC is the one value accepted.
std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

// The set compares addresses only, so looking up a made-up handle never reads the memory it points
// at. RegistryLock() must be held for as long as the returned reference is in use.
std::unordered_set<const AlgorithmProvider*>& Registry()
{
    static std::unordered_set<const AlgorithmProvider*> providers;
    return providers;
}

// Algorithm identifiers are matched without regard to case, as the
// platform's provider lookup matches them.
bool SameIdentifier(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Only the ASCII letters fold: u"aes" matches u"AES", while any other character must be
        // equal as it stands.
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - u'a' + u'A');
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Chaining modes the platform knows but the host does not implement: asking
// for one is outside the subset and must not look like an unknown value.
bool IsKnownUnimplementedMode(std::u16string_view mode)
{
    return mode == u"ChainingModeECB" || mode == u"ChainingModeCFB" || mode == u"ChainingModeCCM" ||
           mode == u"ChainingModeGCM" || mode == u"ChainingModeN/A";
}

}  // namespace

NTSTATUS AlgorithmProvider::Open(std::u16string_view algorithm, AlgorithmProvider** provider)
{
    // On this refusal *provider is left as it was.
    if (!SameIdentifier(algorithm, kAesAlgorithm)) {
        return STATUS_NOT_FOUND;
    }
    auto* opened = new AlgorithmProvider();
    std::lock_guard guard(RegistryLock());
    Registry().insert(opened);
    *provider = opened;
    return STATUS_SUCCESS;
}

AlgorithmProvider* AlgorithmProvider::FromHandle(BCRYPT_HANDLE handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    // The lock is released on return, so the caller must not let the provider be closed while it
    // still uses the pointer.
    std::lock_guard guard(RegistryLock());
    auto found = Registry().find(static_cast<const AlgorithmProvider*>(handle));
    return found == Registry().end() ? nullptr : const_cast<AlgorithmProvider*>(*found);
}

std::size_t AlgorithmProvider::LiveCount()
{
    std::lock_guard guard(RegistryLock());
    return Registry().size();
}

void AlgorithmProvider::Close()
{
    unsigned long keys = keys_.load(std::memory_order_relaxed);
    if (keys != 0) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "BCryptCloseAlgorithmProvider: the provider still has " +
                                                         std::to_string(keys) + " key(s); destroy them first");
    }
    {
        // The entry goes before the object is freed, so whatever a lookup finds in the set has not
        // been deleted yet.
        std::lock_guard guard(RegistryLock());
        Registry().erase(this);
    }
    delete this;
}

NTSTATUS AlgorithmProvider::SetProperty(std::u16string_view property, const UCHAR* input, ULONG inputLength)
{
    if (property != kChainingModeProperty) {
        Unsupported("BCryptSetProperty", "setting a provider property other than ChainingMode");
    }
    // The value is a NUL-terminated UTF-16 string, counted with its NUL.
    if (input == nullptr || inputLength < sizeof(char16_t) || inputLength % sizeof(char16_t) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The length is in bytes: u"ChainingModeCBC" with its NUL is 32 bytes, so 16 characters here.
    // The byte copy also puts no alignment demand on input.
    std::u16string value(inputLength / sizeof(char16_t), u'\0');
    std::memcpy(value.data(), input, inputLength);
    if (value.back() != u'\0') {
        return STATUS_INVALID_PARAMETER;
    }
    // Without its NUL the value can equal kChainModeCbc, which has none. An earlier NUL would stay
    // and make the comparison fail.
    value.pop_back();
    if (value == kChainModeCbc) {
        return STATUS_SUCCESS;
    }
    if (IsKnownUnimplementedMode(value)) {
        Unsupported("BCryptSetProperty", "a chaining mode other than CBC");
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS AlgorithmProvider::GetProperty(std::u16string_view property, PUCHAR output, ULONG outputLength, ULONG* result)
{
    if (property == kObjectLengthProperty) {
        // SymmetricKey::Create refuses a key object shorter than this, so callers size their
        // buffer by it.
        ULONG length = SymmetricKey::kObjectLength;
        return ReturnProperty(&length, sizeof(length), output, outputLength, result);
    }
    if (property == kBlockLengthProperty) {
        ULONG length = kAesBlockLength;
        return ReturnProperty(&length, sizeof(length), output, outputLength, result);
    }
    if (property == kChainingModeProperty) {
        return ReturnChainingModeCbc(output, outputLength, result);
    }
    // No return follows, so the function relies on Unsupported not coming back.
    Unsupported("BCryptGetProperty",
                "a provider property other than ObjectLength, BlockLength "
                "and ChainingMode");
}

}  // namespace host::cng
