// Thread records and the table of living threads. The table lets a routine
// that is given another thread's ETHREAD find out whether that thread still
// exists, instead of following a dangling pointer.
#include "host/security/thread_record.h"

#include <unordered_map>
#include <utility>

namespace host::security {
namespace {

class LivingThreads {
public:
    static LivingThreads& Instance()
    {
        // Never destroyed: threads may exit after static destruction began.
        static LivingThreads* const instance = new LivingThreads;
        return *instance;
    }

    void Add(const std::shared_ptr<ThreadRecord>& record)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[record.get()] = record;
    }

    void Remove(const ThreadRecord* record)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.erase(record);
    }

    std::shared_ptr<ThreadRecord> Find(const void* address)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = records_.find(static_cast<const ThreadRecord*>(address));
        return found == records_.end() ? nullptr : found->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const ThreadRecord*, std::shared_ptr<ThreadRecord>> records_;
};

// The calling thread's record; leaves the table when the thread exits.
struct ThreadSlot {
    std::shared_ptr<ThreadRecord> record;

    ~ThreadSlot()
    {
        if (record) {
            LivingThreads::Instance().Remove(record.get());
        }
    }
};

thread_local ThreadSlot slot;

}  // namespace

ThreadRecord& ThreadRecord::OfCallingThread()
{
    if (!slot.record) {
        slot.record = std::make_shared<ThreadRecord>();
        LivingThreads::Instance().Add(slot.record);
    }
    return *slot.record;
}

std::shared_ptr<ThreadRecord> ThreadRecord::Find(const void* address)
{
    return LivingThreads::Instance().Find(address);
}

ThreadRecord::ThreadRecord() : own_(System()) {}

IdentityPtr ThreadRecord::Acting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impersonation_ ? impersonation_ : own_;
}

IdentityPtr ThreadRecord::ReplaceOwn(IdentityPtr identity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(own_, identity);
    return identity;
}

void ThreadRecord::Impersonate(IdentityPtr identity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impersonation_ = std::move(identity);
}

void ThreadRecord::RevertToSelf()
{
    std::lock_guard<std::mutex> lock(mutex_);
    impersonation_.reset();
}

bool ThreadRecord::Impersonating() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impersonation_ != nullptr;
}

}  // namespace host::security
