// What every client one host serves shares: the ledger of mounts and the
// registry of handles.
#pragma once

#include "cli/serving/handle_registry.h"
#include "cli/serving/mount_ledger.h"

namespace marovel::serving {

struct ServingHub {
    MountLedger ledger;
    HandleRegistry handles;
};

}  // namespace marovel::serving
