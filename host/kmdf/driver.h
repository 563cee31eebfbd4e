// The framework driver object (WDFDRIVER): the root of a driver's object
// tree, with what its configuration asked for.
#pragma once

#include <memory>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class Driver : public Object {
public:
    Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config);

    PDRIVER_OBJECT wdm() const { return wdm_; }
    PFN_WDF_DRIVER_UNLOAD unloadCallback() const { return unload_; }

private:
    PDRIVER_OBJECT const wdm_;
    PFN_WDF_DRIVER_UNLOAD const unload_;
    // Kept but unused: the framework's own allocations come from the host's
    // heap, not from the driver's pool tag.
    ULONG const poolTag_;
};

}  // namespace host::kmdf
