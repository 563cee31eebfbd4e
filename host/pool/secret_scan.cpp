// The freed-memory secret scan and its test controls.
#include "host/pool/secret_scan.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/ke/bugcheck.h"
#include "host/test_control.h"
#include "ke.h"

namespace host::pool {
namespace {

// Registered byte patterns sit in one list under one mutex, and an atomic flag decides whether a
// release searches it. Registering works whether or not the flag is set, but disarming also
// empties the list, so patterns must be registered again before the next armed run.
struct Secret {
    std::string label;
    std::string bytes;
};

// Relaxed order is enough because the flag publishes no data: the list is read under its own
// mutex.
std::atomic<bool> armed{false};

std::mutex& SecretsLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<Secret>& Secrets()
{
    // Never destroyed: worker threads may release memory while the process exits.
    static auto* secrets = new std::vector<Secret>;
    return *secrets;
}

}  // namespace

bool SecretScanArmed()
{
    return armed.load(std::memory_order_relaxed);
}

void ScanReleased(const void* p, std::size_t length, std::string_view block)
{
    // A zero-byte pool block arrives with length 0 and is not searched.
    if (!SecretScanArmed() || p == nullptr || length == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(SecretsLock());
    for (const Secret& secret : Secrets()) {
        const void* found = memmem(p, length, secret.bytes.data(), secret.bytes.size());
        if (found != nullptr) {
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                     "freed memory holds a secret: " + std::string(block) + " of " + std::to_string(length) +
                         " bytes still holds the " + secret.label + " at byte " +
                         std::to_string(static_cast<const char*>(found) - static_cast<const char*>(p)));
        }
    }
}

void ArmSecretScan()
{
    armed.store(true, std::memory_order_relaxed);
}

void DisarmSecretScan()
{
    // Cleared first, so later releases skip the lock; one already past the check finds the list
    // whole or empty.
    armed.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(SecretsLock());
    Secrets().clear();
}

void RegisterSecret(std::string_view label, const void* bytes, std::size_t length)
{
    // An empty pattern would match at byte 0 of every block.
    if (length == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(SecretsLock());
    // The explicit length keeps zero bytes inside the pattern, and the copy outlives the caller's
    // buffer.
    Secrets().push_back(Secret{std::string(label), std::string(static_cast<const char*>(bytes), length)});
}

}  // namespace host::pool
