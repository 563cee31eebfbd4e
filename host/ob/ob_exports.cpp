// The object manager's platform routines: references by handle and by pointer.
#include <utility>

#include "io.h"
#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ob/access_mapping.h"
#include "host/ob/handle_table.h"
#include "host/ob/object.h"
#include "host/security/security_descriptor.h"

extern "C" NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                    KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                    POBJECT_HANDLE_INFORMATION HandleInformation)
{
    host::RequireIrqlAtMost(APC_LEVEL, "ObReferenceObjectByHandle");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ObReferenceObjectByHandle", &injected)) {
        return injected;
    }
    // The host exports no object types, so the only type a caller can name is
    // "any" (NULL); every handle it hands out is a file handle.
    if (ObjectType != nullptr) {
        host::Unsupported("ObReferenceObjectByHandle", "an object type other than NULL");
    }
    // Kernel callers use the system's table; a user-mode reference comes from
    // the client process whose call the thread is running.
    host::ob::HandleTable* table = &host::ob::SystemHandles();
    if (AccessMode == UserMode && host::ob::CurrentProcessHandles() != nullptr) {
        table = host::ob::CurrentProcessHandles();
    }
    host::ob::HandleEntry entry;
    NTSTATUS status = table->Lookup(reinterpret_cast<host::ob::HandleValue>(Handle), &entry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (AccessMode != KernelMode) {
        ACCESS_MASK wanted = host::ob::MapGenericAccess(DesiredAccess, host::security::kFileGenericMapping);
        if ((wanted & ~entry.grantedAccess) != 0) {
            return STATUS_ACCESS_DENIED;
        }
    }
    void* body = entry.object->Body();
    if (body == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = entry.attributes;
        HandleInformation->GrantedAccess = entry.grantedAccess;
    }
    entry.object.Detach();  // the caller's reference now
    *Object = body;
    return STATUS_SUCCESS;
}

extern "C" LONG_PTR NTAPI ObfDereferenceObject(PVOID Object)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "ObfDereferenceObject");
    host::fault::Observe("ObfDereferenceObject");
    return host::ob::ObjectFromBody(Object, "ObfDereferenceObject")->Release();
}
