// The caller's view of mounts (/proc/self/mountinfo): whether a folder has a
// file system mounted on it, and which.
#pragma once

#include <string>

namespace marovel::open {

// The type of the file system mounted at `folder` (an absolute path with no
// links in it): "ext4", "fuse.fuse2fs", ...; empty when nothing is.
std::string MountedTypeAt(const std::string& folder);

// The text of a mountinfo path field, with its \040-style escapes undone;
// for the tests as well.
std::string UnescapeMountPath(const std::string& field);

}  // namespace marovel::open
