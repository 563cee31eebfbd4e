// What tools may ask the I/O manager about a name before opening it: which
// driver's device it leads to. The daemon uses it to serve only the driver's
// own devices.
#pragma once

#include <string>
#include <string_view>

#include "nt_base.h"

namespace host::io {

// The name of the driver object (\Driver\Marovel, \FileSystem\HostFs, ...)
// whose device `path` leads to, links followed for the calling thread's
// identity as an open would follow them; *remaining is what is left of the
// path below the device ("" for the device itself). The lookup's own status
// when the path names nothing, STATUS_OBJECT_TYPE_MISMATCH when it names
// something other than a device. Opens nothing.
NTSTATUS DriverOfPath(std::u16string_view path, std::u16string* driverName, std::u16string* remaining);

}  // namespace host::io
