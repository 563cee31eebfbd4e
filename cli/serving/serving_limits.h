// How much of what a host serves one user may hold, so that no user can
// deny the others service by taking it all. The in-process host serves one
// user and sets no bounds; the daemon sets its options' (docs/daemon-protocol.md
// lists them). Administrators are bound only per connection.
#pragma once

#include <cstddef>
#include <limits>

namespace marovel::serving {

struct ServingLimits {
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

    size_t mountsPerUser = kNone;         // disks mounted and not unmounted, any kind
    size_t lettersPerUser = kNone;        // of those, drive-letter mounts
    size_t handlesPerConnection = kNone;  // open handles, whoever holds them
    size_t handlesPerUser = kNone;        // open handles over all of a user's connections
};

// The daemon's defaults: room for any one person's work, far from what
// fills the daemon's memory, descriptors or the 23 free drive letters.
constexpr ServingLimits kDaemonLimits{64, 4, 1024, 4096};

}  // namespace marovel::serving
