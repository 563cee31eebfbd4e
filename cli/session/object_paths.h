// Names in the object namespace as clients give them: Win32 device paths
// (\\.\E:), mount point names (\??\E:\) and the devices behind them.
#pragma once

#include <string>
#include <string_view>

namespace marovel::session {

// \\.\X and \\?\X name \??\X; anything else is already an object path.
std::u16string ObjectPathOf(std::u16string_view path);

// The device object a path ends at: links followed (\??\E: gives
// \Device\MarovelDiskVolume0), a mount point name's final backslash
// dropped. A path that is no link comes back as an object path. Resolved
// for the calling thread's identity.
std::u16string DeviceBehind(std::u16string_view path);

// Case-insensitive equality of names (the namespace ignores case).
bool SameName(std::u16string_view a, std::u16string_view b);
bool StartsWithName(std::u16string_view text, std::u16string_view prefix);

}  // namespace marovel::session
