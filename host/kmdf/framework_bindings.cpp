/*
 * Keeps the process-wide record of bound drivers: a map from driver object to framework driver,
 * and a list of the same keys in binding order. Both change together under one mutex. An entry
 * starts with a null driver at Bind, is filled once by SetDriver, emptied by TakeDriver and
 * removed by Unbind.
 */
#include "host/kmdf/framework_bindings.h"

#include <algorithm>
#include <utility>

namespace host::kmdf {

FrameworkBindings& FrameworkBindings::Instance()
{
    // Never destroyed, so it stays usable while other statics are torn down at exit.
    static FrameworkBindings* bindings = new FrameworkBindings;
    return *bindings;
}

void FrameworkBindings::Bind(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Binding twice keeps the first position and any recorded driver.
    if (drivers_.emplace(wdm, nullptr).second) {
        order_.push_back(wdm);
    }
}

void FrameworkBindings::Unbind(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    drivers_.erase(wdm);
    std::erase(order_, wdm);
}

bool FrameworkBindings::IsBound(PDRIVER_OBJECT wdm) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return drivers_.count(wdm) != 0;
}

std::vector<PDRIVER_OBJECT> FrameworkBindings::Bound() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy, so UnloadDriver can walk it while each unload unbinds its driver.
    return order_;
}

unsigned FrameworkBindings::Count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<unsigned>(order_.size());
}

std::shared_ptr<Driver> FrameworkBindings::DriverOf(PDRIVER_OBJECT wdm) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(wdm);
    return it == drivers_.end() ? nullptr : it->second;
}

bool FrameworkBindings::SetDriver(PDRIVER_OBJECT wdm, std::shared_ptr<Driver> driver)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(wdm);
    if (it == drivers_.end() || it->second != nullptr) {
        return false;
    }
    it->second = std::move(driver);
    return true;
}

std::shared_ptr<Driver> FrameworkBindings::TakeDriver(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(wdm);
    if (it == drivers_.end()) {
        return nullptr;
    }
    // The entry stays with a null driver, so IsBound holds until Unbind.
    return std::exchange(it->second, nullptr);
}

}  // namespace host::kmdf
