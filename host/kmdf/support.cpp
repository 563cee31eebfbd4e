// Framework violations, and the framework's accounting for tests.
#include "host/kmdf/support.h"

#include <cstdio>

#include "host/ke/bugcheck.h"
#include "host/kmdf/device.h"
#include "host/kmdf/driver.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

// Turns framework misuse into a bug check whose text joins the routine and the reason, and gathers
// the figures that tests use to look for leftovers. The counts come from the object table, the
// device inits, the presentation code and the driver bindings. Live reads them one after another,
// so they describe a single moment only while no other thread creates or deletes objects.
void Violation(std::string_view routine, std::string_view what)
{
    std::string message(routine);
    message += ": ";
    message += what;
    BugCheck(WDF_VIOLATION, message);
}

std::string FormatHandle(const void* handle)
{
    // The "0x", sixteen digits and the terminator take 19 of the 24 bytes. A handle of 0x124 is
    // padded to 0x0000000000000124.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(handle)));
    return text;
}

LiveObjects Live()
{
    ObjectTable& table = ObjectTable::Instance();
    LiveObjects live;
    live.inits = LiveDeviceInitCount();
    live.drivers = table.Count(ObjectKind::Driver);
    live.devices = table.Count(ObjectKind::Device);
    live.queues = table.Count(ObjectKind::Queue);
    live.requests = table.Count(ObjectKind::Request);
    live.memories = table.Count(ObjectKind::Memory);
    live.workItems = table.Count(ObjectKind::WorkItem);
    live.waitLocks = table.Count(ObjectKind::WaitLock);
    live.fileObjects = table.Count(ObjectKind::FileObject);
    live.objects = table.Count();
    live.deleting = table.DeletingCount();
    live.queuedRequests = presentation::WaitingCount();
    return live;
}

unsigned BoundDriverCount()
{
    return FrameworkBindings::Instance().Count();
}

void WaitForPresentationIdle()
{
    presentation::WaitUntilIdle();
}

}  // namespace host::kmdf
