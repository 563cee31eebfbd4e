// What the command itself puts in the system's log, for what the daemon
// never sees: an export (who serves which disk, where) and an unmount the
// command refused because the disk is busy. The same identifier and fields
// as the daemon's entries (SYSLOG_IDENTIFIER=marovel, MAROVEL_UID,
// MAROVEL_PID, MAROVEL_TARGET, MAROVEL_STATUS); the journal adds its own
// trusted _UID and _PID. Nothing is written where no journal listens.
#pragma once

#include <syslog.h>

#include <string>

namespace marovel::ui {

struct CommandLogEntry {
    int priority = LOG_INFO;
    std::string message;  // escaped where it holds what the user typed
    std::string target;
    std::string status;   // "EXPORTED", "BUSY"
    std::string address;  // MAROVEL_EXPORT: the export's URI
};

void LogCommandEvent(const CommandLogEntry& entry);

}  // namespace marovel::ui
