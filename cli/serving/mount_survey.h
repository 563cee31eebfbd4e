// The mounted disks: every link that names a Marovel disk device, in
// \GLOBAL?? and in each ordinary user's own DOS-device names, with what the
// ledger and the handle registry add.
#pragma once

#include <vector>

#include "cli/protocol/messages.h"
#include "cli/serving/serving_hub.h"
#include "host/client/client.h"

namespace marovel::serving {

// What `viewer` can name, asked of the namespace as it: an ordinary user
// sees the global links and their own; administrators and the system see
// every user's too.
std::vector<protocol::MountRecord> SurveyMounts(ServingHub& hub, host::client::Process& viewer);

}  // namespace marovel::serving
