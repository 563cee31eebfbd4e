// The host's record of a thread: the stand-in for the platform's ETHREAD.
// It holds the identity the thread acts with on its own (SYSTEM for host
// threads, a client's identity while a client's call runs on it) and the
// identity it impersonates, if any. PsGetCurrentThread hands out its address.
#pragma once

#include <memory>
#include <mutex>

#include "host/security/identity.h"

namespace host::security {

class ThreadRecord {
public:
    // The calling thread's record, made on first use; it lives until the
    // thread exits (and for as long as someone who looked it up holds it).
    static ThreadRecord& OfCallingThread();
    // The record at `address` when it belongs to a thread that is still
    // alive, else nullptr. Holding the result keeps the record valid even if
    // its thread exits meanwhile.
    static std::shared_ptr<ThreadRecord> Find(const void* address);

    ThreadRecord();
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;

    // The impersonated identity when there is one, else the thread's own.
    IdentityPtr Acting() const;
    // Replaces the thread's own identity; returns the one it had.
    IdentityPtr ReplaceOwn(IdentityPtr identity);
    void Impersonate(IdentityPtr identity);
    void RevertToSelf();
    bool Impersonating() const;

private:
    // Another thread may capture this thread's identity or make it
    // impersonate, so every field is read and written under the lock.
    mutable std::mutex mutex_;
    IdentityPtr own_;
    IdentityPtr impersonation_;
};

}  // namespace host::security
