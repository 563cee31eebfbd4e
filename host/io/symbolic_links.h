// Symbolic links made by drivers (IoCreateSymbolicLink, IoDeleteSymbolicLink)
// without the fault plan, for host code such as the framework's device links.
// \DosDevices and \?? in the link name resolve for the calling identity.
#pragma once

#include <string_view>

#include "nt_base.h"

namespace host::io {

// STATUS_OBJECT_NAME_COLLISION when the link name is taken.
NTSTATUS CreateSymbolicLink(std::u16string_view linkName, std::u16string_view target);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
NTSTATUS DeleteSymbolicLink(std::u16string_view linkName);

}  // namespace host::io
