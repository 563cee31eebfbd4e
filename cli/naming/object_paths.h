// Names in the object namespace as clients give them: Win32 device paths
// (\\.\E:), mount point names (\??\E:\) and the devices behind them.
#pragma once

#include <string>
#include <string_view>

#include "host/client/client.h"

namespace marovel::naming {

// The device object a path ends at: links followed (\??\E: gives
// \Device\MarovelDiskVolume0), a mount point name's final backslash
// dropped. A path that is no link comes back as an object path. Resolved
// as `process` sees the namespace.
std::u16string DeviceBehind(host::client::Process& process, std::u16string_view path);

// Case-insensitive equality of names, as the namespace compares them.
bool SameName(std::u16string_view a, std::u16string_view b);
bool StartsWithName(std::u16string_view text, std::u16string_view prefix);

}  // namespace marovel::naming
