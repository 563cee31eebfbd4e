// Host paths as users know them and the object-manager paths the driver
// opens. The host's own file system is the system drive, C: over the host's
// root as the host maps it (host/client/text.h), so ./disk.img in /home/ann
// is \??\C:\home\ann\disk.img.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marovel::naming {

struct PathError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The object path of a host file, made absolute against the current
// directory and normalised (. and .. resolved, no symbolic links followed).
// Throws PathError when the path cannot be named that way: a backslash in a
// component, outside the host folder behind the system drive, or longer than
// the 255 characters a mount request carries.
std::u16string ImageObjectPath(const std::string& hostPath);

// The host path of an object path on the system drive; nothing for any
// other form.
std::optional<std::string> HostPathOf(std::u16string_view objectPath);

}  // namespace marovel::naming
