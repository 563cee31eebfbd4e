// Which driver's device a name leads to.
#include "host/io/device_query.h"

#include "host/io/device_objects.h"
#include "host/ob/object_namespace.h"
#include "host/rtl/utf16.h"

namespace host::io {

// Resolves a path through the namespace to a device and reports its driver's name and the unparsed
// rest of the path. Both outputs stay untouched on failure.
NTSTATUS DriverOfPath(std::u16string_view path, std::u16string* driverName, std::u16string* remaining)
{
    ob::ParseResult parsed;
    NTSTATUS status = ob::Namespace::Instance().Lookup(path, true, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // This check is what makes the static_cast below valid.
    if (parsed.object->kind() != ob::ObjectKind::Device) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    PDEVICE_OBJECT device = static_cast<DeviceHost*>(parsed.object.get())->device();
    *driverName = std::u16string(View(device->DriverObject->DriverName));
    *remaining = std::move(parsed.remaining);
    return STATUS_SUCCESS;
}

}  // namespace host::io
