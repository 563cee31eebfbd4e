// From the name an open carries on a host volume (the path left after the
// object manager reached the volume device, "\var\lib\a.img") to the host
// path below the drive's folder. Pure: no host calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nt_base.h"

namespace host::fs {

struct TranslatedPath {
    // Host path components below the drive's folder, UTF-8; empty for the
    // drive's root.
    std::vector<std::string> components;
    // The name ended in a backslash: it can only name a folder.
    bool mustBeDirectory = false;

    // <folder>/<components...> ("/" joins; a folder of "/" gives "/a/b").
    std::string HostPath(const std::string& folder) const;
    // The host path of the folder that holds the named file; the folder
    // itself for the root.
    std::string ParentHostPath(const std::string& folder) const;
};

// STATUS_OBJECT_NAME_INVALID for a name that does not start with a
// backslash, has an empty component, a character file names cannot hold
// (controls, / : * ? " < > |), an unpaired surrogate, or ".." that would
// climb above the drive's root. "." components are dropped and ".." removes
// the component before it, as the platform's path normalisation does.
NTSTATUS TranslatePath(std::u16string_view name, TranslatedPath* path);

}  // namespace host::fs
