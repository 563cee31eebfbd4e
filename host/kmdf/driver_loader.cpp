#include "host/kmdf/driver_loader.h"

#include <string>
#include <vector>

#include "kmdf.h"
#include "host/io/driver_objects.h"
#include "host/kmdf/entry_stub.h"
#include "host/kmdf/framework_bindings.h"

namespace host::kmdf {

NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry, std::u16string_view serviceName)
{
    std::u16string name = u"\\Driver\\";
    name += serviceName;
    SetNextDriverEntry(driverEntry);
    NTSTATUS status = io::CreateDriver(name, FxDriverEntry);
    SetNextDriverEntry(nullptr);
    return status;
}

void UnloadDriver()
{
    std::vector<PDRIVER_OBJECT> bound = FrameworkBindings::Instance().Bound();
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
        // Calls the unload routine the entry stub chained in, then deletes
        // the driver object.
        io::DeleteDriver(*it);
    }
}

}  // namespace host::kmdf
