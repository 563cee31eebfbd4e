// Device inits: the live ones and the routines that fill them.
// PASSIVE_LEVEL, as on the platform: a driver fills its inits while it sets
// a device up.
#include "host/kmdf/device.h"

#include <mutex>
#include <set>
#include <string>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/object.h"
#include "host/kmdf/support.h"
#include "host/rtl/utf16.h"

namespace host::kmdf {
namespace {

// Keeps the set of live device inits and implements the routines that allocate, fill and free
// them. AllocateDeviceInit enters a new record in the set, the setters look it up through
// CheckDeviceInit before they write to its settings, and FreeDeviceInit takes it out before
// deleting it. A pointer is looked up by address alone, so a stale one can be reported without
// reading the memory behind it. The mutex covers the set, not the records: filling an init happens
// outside it.
class LiveInits {
public:
    static LiveInits& Instance()
    {
        // Allocated once and never deleted, so the set stays usable while other static objects are
        // destroyed at exit.
        static LiveInits* inits = new LiveInits;
        return *inits;
    }

    void Add(PWDFDEVICE_INIT init)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        inits_.insert(init);
    }

    // Lookup and removal happen under one lock, so of two callers with the same pointer just one
    // gets true.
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

// The settings not given here keep their defaults: no name, FILE_DEVICE_UNKNOWN, buffered I/O and
// no callbacks. The init shares ownership of the driver object until it is freed.
PWDFDEVICE_INIT AllocateDeviceInit(std::shared_ptr<Driver> driver, std::u16string sddl)
{
    auto* init = new WDFDEVICE_INIT;
    init->driver = std::move(driver);
    init->settings.sddl = std::move(sddl);
    LiveInits::Instance().Add(init);
    return init;
}

// Deletes only what it could remove from the set; NULL or a pointer no longer in the set is
// ignored without a report. Callers that want a report run CheckDeviceInit first.
void FreeDeviceInit(PWDFDEVICE_INIT init)
{
    if (LiveInits::Instance().Remove(init)) {
        delete init;
    }
}

// The final dereference relies on Violation not returning for a NULL or dead init.
WDFDEVICE_INIT& CheckDeviceInit(PWDFDEVICE_INIT init, const char* routine)
{
    if (init == nullptr) {
        Violation(routine, "NULL device init");
    }
    if (!LiveInits::Instance().Contains(init)) {
        Violation(routine,
                  "device init " + FormatHandle(init) + " used after it was freed or consumed by WdfDeviceCreate");
    }
    return *init;
}

std::size_t LiveDeviceInitCount()
{
    return LiveInits::Instance().Count();
}

}  // namespace host::kmdf

using host::kmdf::CheckDeviceInit;
using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

extern "C" PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER Driver, PCUNICODE_STRING SDDLString)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfControlDeviceInitAllocate");
    NTSTATUS injected;
    if (host::fault::ShouldFail("WdfControlDeviceInitAllocate", &injected)) {
        // The routine has no status to return, so an injected failure shows as NULL and its status
        // is dropped.
        return nullptr;
    }
    auto driver = ObjectTable::Instance().Get<host::kmdf::Driver>(Driver, ObjectKind::Driver,
                                                                  "WdfControlDeviceInitAllocate");
    // A control device must say who may open it.
    if (SDDLString == nullptr || SDDLString->Length == 0) {
        return nullptr;
    }
    // The descriptor text is copied, so the driver's string need not outlive the call.
    return host::kmdf::AllocateDeviceInit(std::move(driver), std::u16string(host::View(*SDDLString)));
}

extern "C" VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceInitFree");
    host::fault::Observe("WdfDeviceInitFree");
    // Without this check a second free would pass unnoticed, since FreeDeviceInit ignores pointers
    // that are not in the set.
    CheckDeviceInit(DeviceInit, "WdfDeviceInitFree");
    host::kmdf::FreeDeviceInit(DeviceInit);
}

extern "C" NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceInitAssignName");
    NTSTATUS injected;
    if (host::fault::ShouldFail("WdfDeviceInitAssignName", &injected)) {
        return injected;
    }
    WDFDEVICE_INIT& init = CheckDeviceInit(DeviceInit, "WdfDeviceInitAssignName");
    // NULL takes a name given before away again.
    if (DeviceName == nullptr) {
        init.settings.name.reset();
    } else {
        // Copies the text and replaces an earlier name. An empty string still counts as a name
        // here; only NULL leaves the device unnamed, and an unnamed device is refused a symbolic
        // link later.
        init.settings.name = std::u16string(host::View(*DeviceName));
    }
    return STATUS_SUCCESS;
}

extern "C" VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceInitSetDeviceType");
    host::fault::Observe("WdfDeviceInitSetDeviceType");
    CheckDeviceInit(DeviceInit, "WdfDeviceInitSetDeviceType").settings.type = DeviceType;
}

extern "C" VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceInitSetIoType");
    host::fault::Observe("WdfDeviceInitSetIoType");
    WDFDEVICE_INIT& init = CheckDeviceInit(DeviceInit, "WdfDeviceInitSetIoType");
    // Only these three values are stored. Device::Create later turns buffered into DO_BUFFERED_IO
    // and direct into DO_DIRECT_IO, and sets neither flag for the third.
    switch (IoType) {
    case WdfDeviceIoNeither:
    case WdfDeviceIoBuffered:
    case WdfDeviceIoDirect: init.settings.ioType = IoType; return;
    default: host::kmdf::Violation("WdfDeviceInitSetIoType", "invalid I/O type " + std::to_string(IoType));
    }
}

extern "C" VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                                 PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    const char* routine = "WdfDeviceInitSetFileObjectConfig";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    host::fault::Observe(routine);
    WDFDEVICE_INIT& init = CheckDeviceInit(DeviceInit, routine);
    // The NULL test has to come first, as the size is read through the pointer. The size must
    // match exactly; a larger structure is refused like a smaller one.
    if (FileObjectConfig == nullptr || FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG)) {
        host::kmdf::Violation(routine, "no WDF_FILEOBJECT_CONFIG, or one of another size");
    }
    if (FileObjectConfig->FileObjectClass == WdfFileObjectInvalid ||
        FileObjectConfig->FileObjectClass > WdfFileObjectWdfCannotUseFsContexts) {
        host::kmdf::Violation(routine, "invalid FileObjectClass");
    }
    // AutoForwardCleanupClose is not looked at: a control device has no
    // device below it to forward creates, cleanups and closes to, so the
    // framework completes them itself whatever the setting says. The file
    // object class does not matter either: the host keeps its file objects
    // in a table of its own and never touches FsContext or FsContext2.
    host::kmdf::ObjectSettings attributes;
    NTSTATUS status = host::kmdf::ReadObjectAttributes(FileObjectAttributes, ObjectKind::FileObject, routine,
                                                       &attributes);
    // A VOID routine cannot hand a status back, so bad attributes become a violation. A parent is
    // refused because FileObject::Create puts each file object under its device.
    if (!NT_SUCCESS(status) || attributes.parent != nullptr) {
        host::kmdf::Violation(routine, "invalid file object attributes");
    }
    host::kmdf::FileObjectSettings settings;
    settings.create = FileObjectConfig->EvtDeviceFileCreate;
    settings.close = FileObjectConfig->EvtFileClose;
    settings.cleanup = FileObjectConfig->EvtFileCleanup;
    settings.context = attributes.context;
    // Replaces an earlier configuration as a whole. The optional is set even when all three
    // callbacks are NULL, and FileObject::Create reads the context layout through it without
    // testing it.
    init.settings.fileObjects = settings;
}

extern "C" VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    const char* routine = "WdfDeviceInitSetRequestAttributes";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    host::fault::Observe(routine);
    WDFDEVICE_INIT& init = CheckDeviceInit(DeviceInit, routine);
    host::kmdf::ObjectSettings attributes;
    NTSTATUS status = host::kmdf::ReadObjectAttributes(RequestAttributes, ObjectKind::Request, routine, &attributes);
    // NULL attributes are a violation here, while WdfDeviceInitSetFileObjectConfig has no such
    // test of its own for its attributes.
    if (RequestAttributes == nullptr || !NT_SUCCESS(status) || attributes.parent != nullptr) {
        host::kmdf::Violation(routine, "invalid request attributes");
    }
    // The last call wins: the layout replaces the earlier one and is not added to it.
    init.settings.requestContext = attributes.context;
}

extern "C" VOID WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                                          PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext)
{
    const char* routine = "WdfDeviceInitSetIoInCallerContextCallback";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    host::fault::Observe(routine);
    // NULL is stored like any other value and so takes back a callback set before.
    CheckDeviceInit(DeviceInit, routine).settings.inCallerContext = EvtIoInCallerContext;
}
