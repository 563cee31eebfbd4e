// Reading the object attributes a driver passes when it creates an object.
#pragma once

#include "kmdf.h"
#include "host/kmdf/object.h"
#include "host/kmdf/object_contexts.h"

namespace host::kmdf {

struct ObjectSettings {
    ContextLayout context;         // the context and callbacks to give the object
    WDFOBJECT parent = nullptr;  // as the driver named it; the creator checks it
};

// Checks `attributes` (NULL: none) for an object of `kind` and reads them.
// STATUS_INFO_LENGTH_MISMATCH for a record of another size,
// STATUS_INVALID_PARAMETER for values the platform refuses; settings the
// host does not implement (PASSIVE_LEVEL execution, device-wide
// synchronisation) stop as unsupported.
NTSTATUS ReadObjectAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, ObjectKind kind,
                              const char* routine, ObjectSettings* settings);

// The context part alone (WdfObjectAllocateContext, the attributes a device
// keeps for its requests and file objects).
NTSTATUS ReadContextLayout(const WDF_OBJECT_ATTRIBUTES& attributes, ContextLayout* layout);

}  // namespace host::kmdf
