// The daemon's log: one entry per event (start, every mount and unmount with
// its outcome, opens of disks, refused requests and connections, the
// shutdown), each with a priority (LOG_INFO done, LOG_WARNING refused,
// LOG_ERR failed) and, for a client's request, structured fields: who sent
// it (MAROVEL_UID, MAROVEL_PID), what it named (MAROVEL_TARGET,
// MAROVEL_IMAGE) and the outcome (MAROVEL_STATUS). Entries go to the
// systemd journal. Standard error also gets each one unless it is itself the
// journal (a service): as a line of text while the journal takes them or
// standard error is a terminal, and otherwise in the journal export format
// where no journal listens, so the fields are kept either way.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/ui/log_escape.h"

namespace marovel::daemon {

struct LogEntry {
    int priority = LOG_INFO;
    // The daemon's own words; whatever a client supplied in it is escaped
    // (EscapeForLog) by whoever wrote it.
    std::string message;
    std::optional<uint32_t> uid;
    std::optional<int64_t> pid;
    // What the client named, as it sent it (escaped only where the output
    // is text, never in the journal's own field).
    std::string target;
    std::string image;
    std::string status;  // "STATUS_ACCESS_DENIED"
};

using ui::EscapeForLog;

class DaemonLog {
public:
    explicit DaemonLog(std::ostream& out);
    // The daemon's own event, at LOG_INFO unless told.
    void Line(const std::string& text, int priority = LOG_INFO);
    void Write(const LogEntry& entry);

private:
    std::mutex mutex_;
    std::ostream& out_;
    bool toStream_;
    bool toTerminal_;  // standard error is a terminal: text for a person
};

}  // namespace marovel::daemon
