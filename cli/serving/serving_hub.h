// What every client one host serves shares: the ledger of mounts, the
// registry of handles, the bounds on what one user may hold, and the gate
// that keeps disk opens and unmounts apart (ServedClient).
#pragma once

#include "cli/serving/handle_registry.h"
#include "cli/serving/mount_ledger.h"
#include "cli/serving/serving_limits.h"
#include "host/client/client.h"

#include <mutex>

namespace marovel::serving {

struct ServingHub {
    MountLedger ledger;
    HandleRegistry handles;
    ServingLimits limits;
    // The cache mode of the images of mounts that do not choose one (the
    // host's own default, which the daemon's --cache sets).
    host::client::CacheMode defaultCache = host::client::CacheMode::None;
    // Held by an unmount from its check for holders until the driver
    // answers, and by every open of a device, so that no handle appears on
    // a disk between the check and the driver's own attempts to lock it.
    std::mutex unmountGate;
};

}  // namespace marovel::serving
