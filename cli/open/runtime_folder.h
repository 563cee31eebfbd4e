// Where the caller's open disks keep their state: <runtime>/marovel-open,
// where <runtime> is $XDG_RUNTIME_DIR when it is the caller's own and
// closed to others, else /tmp/marovel-<uid>, which must be the caller's own
// folder, not a link, mode 0700 (made so when missing; anything else there
// is refused, never used).
#pragma once

#include <string>

namespace marovel::open {

// Makes the folder when missing; throws ui::CommandFailure when the place
// cannot be trusted or made.
std::string OpenStateFolder();

// Whether `path` is a folder (not a link) owned by this user and closed to
// everyone else.
bool IsPrivateFolder(const std::string& path);

}  // namespace marovel::open
