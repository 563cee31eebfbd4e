// Where the Marovel plugin for nbdkit is: next to this binary (the build),
// then where ./scripts/install puts it (PREFIX/lib/nbdkit/plugins beside
// PREFIX/bin), then nbdkit's own folder. nbdkit is given the full path, so
// it needs no plugin folder of its own.
#pragma once

#include <string>

namespace marovel::exporting {

// The plugin's path; throws ui::CommandFailure naming where it looked.
std::string FindPlugin();

}  // namespace marovel::exporting
