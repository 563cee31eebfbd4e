// The mounted disks: every link that names a Marovel disk device, in
// \GLOBAL?? and in each ordinary user's own DOS-device names, with what the
// ledger and the handle registry add.
#pragma once

#include <vector>

#include "cli/protocol/messages.h"
#include "cli/session/session_hub.h"
#include "host/security/identity.h"

namespace marovel::session {

// What `viewer` can name: an ordinary user sees the global links and their
// own; administrators and the system see every user's too.
std::vector<protocol::MountRecord> SurveyMounts(SessionHub& hub, const host::security::Identity& viewer);

}  // namespace marovel::session
