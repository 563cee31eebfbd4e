// Requests. Every routine here may be called at up to DISPATCH_LEVEL: the
// queue callbacks that receive requests run there.
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/request.h"
#include "host/kmdf/violation.h"

using host::kmdf::BufferDirection;
using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

namespace {

// Exports the request routines to drivers as thin wrappers over the request object. Each call
// checks that the IRQL is at most DISPATCH_LEVEL, passes the fault plan, turns the handle into a
// shared pointer through the object table and forwards to a method of the request. Routines that
// return a status can be made to fail by the plan, while the others are only observed. The input
// and output variants differ just in the direction and the routine name they hand to a common
// helper.
std::shared_ptr<host::kmdf::Request> GetRequest(WDFREQUEST request, const char* routine)
{
    return ObjectTable::Instance().Get<host::kmdf::Request>(request, ObjectKind::Request, routine);
}

// An injected failure leaves Buffer and Length as the caller had them. Past the null check both
// are cleared, so a request without a suitable buffer yields a null address and length 0. Length
// is optional, Buffer is not.
NTSTATUS RetrieveBuffer(WDFREQUEST Request, BufferDirection direction, size_t MinimumRequiredLength,
                        PVOID* Buffer, size_t* Length, const char* routine)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Request> request = GetRequest(Request, routine);
    if (Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = nullptr;
    if (Length != nullptr) {
        *Length = 0;
    }
    return request->RetrieveBuffer(direction, MinimumRequiredLength, Buffer, Length);
}

// Memory is cleared before the lookup, so a failure there cannot leave an old handle in the
// caller's variable. On success the request supplies its one memory object for that direction.
NTSTATUS RetrieveMemory(WDFREQUEST Request, BufferDirection direction, WDFMEMORY* Memory,
                        const char* routine)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Request> request = GetRequest(Request, routine);
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    return request->RetrieveMemory(direction, Memory);
}

void Complete(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information, const char* routine)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    host::fault::Observe(routine);
    // The temporary shared pointer lives until the end of this statement, so the object outlasts
    // its own completion.
    GetRequest(Request, routine)->Complete(Status, Information, routine);
}

}  // namespace

extern "C" VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    const char* routine = "WdfRequestGetParameters";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    host::fault::Observe(routine);
    std::shared_ptr<host::kmdf::Request> request = GetRequest(Request, routine);
    // A wrong Size is a violation rather than a status because the routine returns nothing. The
    // test also protects the request's method, which overwrites the record at its full size.
    if (Parameters == nullptr || Parameters->Size != sizeof(WDF_REQUEST_PARAMETERS)) {
        host::kmdf::Violation(routine, "parameters not prepared with WDF_REQUEST_PARAMETERS_INIT");
    }
    request->GetParameters(Parameters);
}

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                                  PVOID* Buffer, size_t* Length)
{
    return RetrieveBuffer(Request, BufferDirection::Input, MinimumRequiredLength, Buffer, Length,
                          "WdfRequestRetrieveInputBuffer");
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                                   PVOID* Buffer, size_t* Length)
{
    return RetrieveBuffer(Request, BufferDirection::Output, MinimumRequiredLength, Buffer, Length,
                          "WdfRequestRetrieveOutputBuffer");
}

extern "C" NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, BufferDirection::Input, Memory, "WdfRequestRetrieveInputMemory");
}

extern "C" NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, BufferDirection::Output, Memory, "WdfRequestRetrieveOutputMemory");
}

extern "C" VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    // Without a count: the request reports none.
    Complete(Request, Status, 0, "WdfRequestComplete");
}

extern "C" VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status,
                                                  ULONG_PTR Information)
{
    Complete(Request, Status, Information, "WdfRequestCompleteWithInformation");
}

// Hands out the IRP itself, which stays usable only until the request is completed.
extern "C" PIRP WdfRequestWdmGetIrp(WDFREQUEST Request)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestWdmGetIrp");
    // Cannot fail on the platform: counted only.
    host::fault::Observe("WdfRequestWdmGetIrp");
    return GetRequest(Request, "WdfRequestWdmGetIrp")->irp();
}
