/*
 * Gathers the framework's counters for tests from the places that keep them: the object table, the
 * device inits, the driver bindings and the presentation state. It keeps none of its own.
 */
#include "host/kmdf/kmdf_accounting.h"

#include "host/kmdf/device_init.h"
#include "host/kmdf/framework_bindings.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/presenter.h"

namespace host::kmdf {
// The counters are read one after another under no common lock, so the figures agree with each
// other only while nothing is being created, deleted or queued.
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
