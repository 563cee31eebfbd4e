// Where the Marovel plugin for nbdkit is: next to this binary (the build),
// then where ./scripts/install puts it (PREFIX/lib/nbdkit/plugins beside
// PREFIX/bin), then nbdkit's own folder. nbdkit is given the full path, so
// it needs no plugin folder of its own.
#pragma once

#include <string>

namespace marovel::exporting {

// The plugin's path; throws ui::CommandFailure naming where it looked.
std::string FindPlugin();

// The daemon connections an export holds (the plugin's connections=), and
// so the threads nbdkit gives each NBD client: a request a thread takes
// while every connection is busy only waits for one, and that wait and its
// wake-up cost nbdkit more than the request itself (with nbdkit's default
// of 16 threads, QD8 reads cost it 5 futex calls and 5 context switches per
// request, against under 1 and 2.5 with 4 threads).
constexpr int kExportConnections = 4;

}  // namespace marovel::exporting
