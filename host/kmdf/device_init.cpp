#include "host/kmdf/device_init.h"

#include <mutex>
#include <set>

#include "host/kmdf/violation.h"

namespace host::kmdf {
namespace {

class LiveInits {
public:
    static LiveInits& Instance()
    {
        static LiveInits* inits = new LiveInits;
        return *inits;
    }

    void Add(PWDFDEVICE_INIT init)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        inits_.insert(init);
    }

    bool Remove(PWDFDEVICE_INIT init)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return inits_.erase(init) != 0;
    }

    bool Contains(PWDFDEVICE_INIT init) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return inits_.count(init) != 0;
    }

    std::size_t Count() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return inits_.size();
    }

private:
    mutable std::mutex mutex_;
    std::set<PWDFDEVICE_INIT> inits_;
};

}  // namespace

PWDFDEVICE_INIT AllocateDeviceInit(std::shared_ptr<Driver> driver, std::u16string sddl)
{
    auto* init = new WDFDEVICE_INIT;
    init->driver = std::move(driver);
    init->settings.sddl = std::move(sddl);
    LiveInits::Instance().Add(init);
    return init;
}

void FreeDeviceInit(PWDFDEVICE_INIT init)
{
    if (LiveInits::Instance().Remove(init)) {
        delete init;
    }
}

WDFDEVICE_INIT& CheckDeviceInit(PWDFDEVICE_INIT init, const char* routine)
{
    if (init == nullptr) {
        Violation(routine, "NULL device init");
    }
    if (!LiveInits::Instance().Contains(init)) {
        Violation(routine, "device init " + FormatHandle(init) +
                               " used after it was freed or consumed by WdfDeviceCreate");
    }
    return *init;
}

std::size_t LiveDeviceInitCount()
{
    return LiveInits::Instance().Count();
}

}  // namespace host::kmdf
