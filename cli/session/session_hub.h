// What every client session of one host shares: the ledger of mounts and the
// registry of handles.
#pragma once

#include "cli/session/handle_registry.h"
#include "cli/session/mount_ledger.h"

namespace marovel::session {

struct SessionHub {
    MountLedger ledger;
    HandleRegistry handles;
};

}  // namespace marovel::session
