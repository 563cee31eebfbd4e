// Conformance of the object tree: deleting a device deletes its queue, work
// item, wait lock and symbolic link; cleanup callbacks run children first,
// then the destroy callbacks; handles of deleted objects go stale and are
// never reused.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "test_kmdf_driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;

// Lets an object carry its name into the callbacks. The longest name used, "grandchild", needs 11
// of the 16 bytes with its terminator.
struct NAMED_CONTEXT {
    char Name[16];
};
// Generates the typed accessor GetNamedContext, which Log uses to find the name again from a bare
// object handle.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NAMED_CONTEXT, GetNamedContext)

std::mutex eventsLock;
// Shared by all callbacks in this file and kept from test to test, so a test clears it before the
// deletion it wants to watch.
std::vector<std::string> events;

// Appends "name.what" to the shared list. It reads the name from the object's context, so it works
// only on objects that went through Name.
void Log(WDFOBJECT object, const char* what)
{
    std::lock_guard<std::mutex> guard(eventsLock);
    events.push_back(std::string(GetNamedContext(object)->Name) + "." + what);
}

VOID EvtNamedCleanup(WDFOBJECT object)
{
    Log(object, "cleanup");
}

// Reads the context as the cleanup callback does, so the context has to outlive the cleanup and
// stay readable until the destroy callback has run.
VOID EvtNamedDestroy(WDFOBJECT object)
{
    Log(object, "destroy");
}

// Gives `object` a named context whose callbacks log.
void Name(WDFOBJECT object, const char* name)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NAMED_CONTEXT);
    attributes.EvtCleanupCallback = EvtNamedCleanup;
    attributes.EvtDestroyCallback = EvtNamedDestroy;
    PVOID context = nullptr;
    // In a helper, ASSERT leaves only the helper: on failure the object stays unnamed and the
    // calling test goes on.
    ASSERT_NT_SUCCESS(WdfObjectAllocateContext(object, &attributes, &context));
    // A name longer than 15 characters is cut, and the terminator always fits.
    std::snprintf(static_cast<NAMED_CONTEXT*>(context)->Name, sizeof(NAMED_CONTEXT::Name), "%s", name);
}

// Makes a wait lock with an explicit parent, used here as a plain node of the tree. It belongs to
// the parent and goes with it unless it is deleted earlier; on failure the result is null.
WDFWAITLOCK CreateLockUnder(WDFOBJECT parent)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent;
    WDFWAITLOCK lock = nullptr;
    EXPECT_NT_SUCCESS(WdfWaitLockCreate(&attributes, &lock));
    return lock;
}

using ObjectTree = KmdfDriverTest;

TEST_F(ObjectTree, DeletingADeviceDeletesItsChildrenAndItsLink)
{
    ASSERT_NT_SUCCESS(Load());
    // The counts are taken before and after the deletion, so that a zero afterwards means the
    // object went away and not that it never existed.
    kmdf::LiveObjects before = kmdf::Live();
    EXPECT_EQ(1u, before.devices);
    EXPECT_EQ(1u, before.queues);
    EXPECT_EQ(1u, before.workItems);
    EXPECT_EQ(1u, before.waitLocks);
    EXPECT_TRUE(ob::Exists(kTestLinkName));

    WdfObjectDelete(TestDriver().device);
    kmdf::LiveObjects after = kmdf::Live();
    EXPECT_EQ(0u, after.devices);
    EXPECT_EQ(0u, after.queues);
    EXPECT_EQ(0u, after.workItems);
    EXPECT_EQ(0u, after.waitLocks);
    EXPECT_EQ(1u, after.objects) << "only the driver is left";
    EXPECT_FALSE(ob::Exists(kTestLinkName));
    EXPECT_FALSE(ob::Exists(kTestDeviceName));
    // The client's view has to agree with the counts: an open by path no longer finds the device.
    Handle handle = 0;
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, process_.Open(kTestDevicePath, GENERIC_READ, &handle));
}

TEST_F(ObjectTree, CleanupCallbacksRunDeepestFirstAndDestroyCallbacksAfterAllOfThem)
{
    ASSERT_NT_SUCCESS(Load());
    WDFDEVICE device = TestDriver().device;
    WDFWAITLOCK child = CreateLockUnder(device);
    // The chain is device, child, grandchild. With three levels, running children first can be
    // told apart from merely running the device last.
    WDFWAITLOCK grandchild = CreateLockUnder(child);
    Name(device, "device");
    Name(child, "child");
    Name(grandchild, "grandchild");
    events.clear();

    WdfObjectDelete(device);
    // The driver's own queue, work item and lock are deleted as well but carry no named context,
    // so only these six events appear.
    const std::vector<std::string> expected = {
        "grandchild.cleanup", "child.cleanup", "device.cleanup",
        "grandchild.destroy", "child.destroy", "device.destroy",
    };
    // The list is compared as soon as the delete returns, so the destroy callbacks must have run
    // by then too.
    EXPECT_EQ(expected, events);
}

TEST_F(ObjectTree, DeletingAChildLeavesItsParent)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK child = CreateLockUnder(TestDriver().device);
    // Counts the driver's own lock and the new child, so 2 goes to 1 and the driver's lock
    // survives.
    size_t before = kmdf::Live().waitLocks;
    WdfObjectDelete(child);
    EXPECT_EQ(before - 1, kmdf::Live().waitLocks);
    EXPECT_EQ(1u, kmdf::Live().devices);
    EXPECT_TRUE(ob::Exists(kTestLinkName));
}

// Each of the 50 locks is deleted before the next is made, so a handle built from a freed address
// would soon repeat. Each new handle is compared with all earlier ones, 0 + 1 + ... + 49 = 1225
// comparisons.
TEST_F(ObjectTree, HandlesAreNeverReused)
{
    ASSERT_NT_SUCCESS(Load());
    std::vector<WDFWAITLOCK> seen;
    for (int i = 0; i < 50; ++i) {
        WDFWAITLOCK lock = CreateLockUnder(TestDriver().device);
        for (WDFWAITLOCK earlier : seen) {
            ASSERT_NE(earlier, lock);
        }
        seen.push_back(lock);
        WdfObjectDelete(lock);
    }
}

using ObjectTreeDeathTest = KmdfDriverTest;

TEST_F(ObjectTreeDeathTest, AChildUsedAfterItsParentWasDeletedStops)
{
    ASSERT_NT_SUCCESS(Load());
    // The handles are copied before the deletion, so that the test still has the old values to
    // pass in.
    WDFWORKITEM item = TestDriver().workItem;
    WDFQUEUE queue = TestDriver().queue;
    WdfObjectDelete(TestDriver().device);
    EXPECT_DEATH(WdfWorkItemEnqueue(item),
                 "STOP 0x0000010D .*WdfWorkItemEnqueue: work item 0x[0-9a-f]+ used after deletion");
    EXPECT_DEATH(WdfIoQueueGetDevice(queue),
                 "STOP 0x0000010D .*WdfIoQueueGetDevice: queue 0x[0-9a-f]+ used after deletion");
}

TEST_F(ObjectTreeDeathTest, TheDriverMayNotDeleteWhatTheFrameworkOwns)
{
    ASSERT_NT_SUCCESS(Load());
    EXPECT_DEATH(WdfObjectDelete(TestDriver().driver),
                 "STOP 0x0000010D .*WdfObjectDelete: the driver may not delete a driver");
}

TEST_F(ObjectTreeDeathTest, AHandleOfTheWrongKindStops)
{
    ASSERT_NT_SUCCESS(Load());
    // The lock is alive, so the stop comes from its kind and not from its age; the cast gets past
    // the compiler's type check.
    EXPECT_DEATH(WdfWorkItemEnqueue(reinterpret_cast<WDFWORKITEM>(TestDriver().lock)),
                 "STOP 0x0000010D .*WdfWorkItemEnqueue: 0x[0-9a-f]+ is a wait lock, not a work item");
}

}  // namespace
}  // namespace host::test
