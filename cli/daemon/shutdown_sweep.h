// What the daemon does before it exits: unmount every mounted disk through
// the control device, acting as the system, and say which it could not.
#pragma once

#include <string>
#include <vector>

#include "cli/serving/serving_hub.h"
#include "nt_base.h"

namespace marovel::daemon {

struct SweepOutcome {
    std::string mountPoint;
    std::string image;  // empty when the ledger does not know it
    NTSTATUS status = 0;
};

std::vector<SweepOutcome> UnmountEverything(serving::ServingHub& hub);

}  // namespace marovel::daemon
