// The drivers bound to the framework: from the entry stub's binding
// (WdfVersionBind) until their unbinding (WdfVersionUnbind), with the
// framework driver object each one created.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "io.h"
#include "host/kmdf/driver.h"

namespace host::kmdf {

class FrameworkBindings {
public:
    static FrameworkBindings& Instance();

    void Bind(PDRIVER_OBJECT wdm);
    void Unbind(PDRIVER_OBJECT wdm);
    bool IsBound(PDRIVER_OBJECT wdm) const;
    // Bound drivers in the order they were bound.
    std::vector<PDRIVER_OBJECT> Bound() const;
    unsigned Count() const;

    // The WDFDRIVER of a bound driver, or NULL before WdfDriverCreate.
    std::shared_ptr<Driver> DriverOf(PDRIVER_OBJECT wdm) const;
    // Records the driver's WDFDRIVER; false when it already has one.
    bool SetDriver(PDRIVER_OBJECT wdm, std::shared_ptr<Driver> driver);
    // Forgets the WDFDRIVER and returns it (NULL when there was none).
    std::shared_ptr<Driver> TakeDriver(PDRIVER_OBJECT wdm);

private:
    FrameworkBindings() = default;

    mutable std::mutex mutex_;
    std::vector<PDRIVER_OBJECT> order_;
    std::map<PDRIVER_OBJECT, std::shared_ptr<Driver>> drivers_;  // NULL until created
};

}  // namespace host::kmdf
