// Queues: WdfIoQueueCreate at PASSIVE_LEVEL, WdfIoQueueGetDevice at up to
// DISPATCH_LEVEL (queue callbacks call it).
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/kmdf/device.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/object_attributes.h"
#include "host/kmdf/object_deletion.h"
#include "host/kmdf/object_table.h"

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

// Creates a device's default queue from the driver's configuration and maps a queue handle back to
// its device. Creation first runs the IRQL and fault-plan checks, resolves the device handle, and
// checks the configuration and attributes, all before a queue object exists. The new queue then
// gets its context memory, enters the object table as a child of the device and is registered as
// the device's default. Its handle reaches the caller only when all of that has succeeded.
extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                     PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue)
{
    const char* routine = "WdfIoQueueCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    // Cleared ahead of the remaining checks, so every failure status returned from here on leaves
    // the caller a null handle. The parameter is optional: without it the queue is still created.
    if (Queue != nullptr) {
        *Queue = nullptr;
    }
    auto device = ObjectTable::Instance().Get<host::kmdf::Device>(Device, ObjectKind::Device, routine);
    if (Config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Config->DispatchType != WdfIoQueueDispatchSequential) {
        host::Unsupported(routine, "a dispatch type other than WdfIoQueueDispatchSequential");
    }
    if (!Config->DefaultQueue) {
        host::Unsupported(routine, "a queue that is not its device's default queue");
    }
    // A control device has no power states to manage.
    if (Config->PowerManaged == WdfTrue) {
        host::Unsupported(routine, "a power-managed queue");
    }
    if (Config->EvtIoInternalDeviceControl != nullptr || Config->EvtIoStop != nullptr ||
        Config->EvtIoResume != nullptr || Config->EvtIoCanceledOnQueue != nullptr) {
        host::Unsupported(routine, "internal device control, stop, resume or cancel callbacks");
    }
    host::kmdf::ObjectSettings settings;
    status = host::kmdf::ReadObjectAttributes(QueueAttributes, ObjectKind::Queue, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (settings.parent != nullptr && settings.parent != Device) {
        host::Unsupported(routine, "a queue whose parent is not its device");
    }

    auto queue = std::make_shared<host::kmdf::IoQueue>(device, *Config);
    if (!settings.context.empty()) {
        void* memory = nullptr;
        queue->contexts().Add(settings.context, &memory);
    }
    // On a refused insertion the local shared pointer is the only reference this function made, so
    // returning is all the cleanup needed.
    if (!ObjectTable::Instance().Insert(queue, device.get())) {
        return STATUS_DELETE_PENDING;
    }
    // By now the queue is in the table, so a refusal has to delete it again; otherwise a live
    // queue would stay under the device without being its default.
    if (!device->SetDefaultQueue(queue)) {
        // Divergence: the real framework answers a second default queue
        // with a status of its own; the host uses the general one.
        host::kmdf::DeleteObjectTree(queue);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Queue != nullptr) {
        *Queue = static_cast<WDFQUEUE>(queue->handle());
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueGetDevice");
    // Cannot fail on the platform: counted only.
    host::fault::Observe("WdfIoQueueGetDevice");
    auto queue = ObjectTable::Instance().Get<host::kmdf::IoQueue>(Queue, ObjectKind::Queue, "WdfIoQueueGetDevice");
    return static_cast<WDFDEVICE>(queue->device().handle());
}
