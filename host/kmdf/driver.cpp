#include "host/kmdf/driver.h"

namespace host::kmdf {

Driver::Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config)
    : Object(ObjectKind::Driver),
      wdm_(wdm),
      unload_(config.EvtDriverUnload),
      poolTag_(config.DriverPoolTag)
{
    (void)poolTag_;
}

}  // namespace host::kmdf
