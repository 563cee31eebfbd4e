// The host file system's dispatch routines, one per request kind it serves,
// and what they share. Every routine runs at PASSIVE_LEVEL (APC_LEVEL at
// most) on the requester's thread, does the work at once and completes the
// request before it returns: the host file system never pends.
#pragma once

#include "io.h"

namespace host::fs {

DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;
DRIVER_DISPATCH DispatchFlushBuffers;
DRIVER_DISPATCH DispatchQueryInformation;
DRIVER_DISPATCH DispatchSetInformation;
// Every other request kind (device and file-system controls, directory
// listings, locks, ...): STATUS_INVALID_DEVICE_REQUEST, as a file system
// answers what it does not implement. Clients reach these through the I/O
// manager, so they get a status, never a stop.
DRIVER_DISPATCH DispatchInvalidDeviceRequest;

// Sets the request's status and count, completes it and returns the status.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Bug-checks when a request reaches the file system above APC_LEVEL.
void RequireFileSystemIrql(const char* request);

}  // namespace host::fs
