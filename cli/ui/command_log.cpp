/*
 * Turns one log entry into NAME=value strings and passes them to the journal in a single call,
 * through iovecs that point into those strings.
 */
#include "cli/ui/command_log.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <vector>

namespace marovel::ui {

void LogCommandEvent(const CommandLogEntry& entry)
{
    std::vector<std::string> fields = {
        "PRIORITY=" + std::to_string(entry.priority),
        "SYSLOG_IDENTIFIER=marovel",
        "MESSAGE=" + entry.message,
        "MAROVEL_UID=" + std::to_string(getuid()),
        "MAROVEL_PID=" + std::to_string(getpid()),
    };
    for (const auto& [name, value] : {std::pair{"MAROVEL_TARGET=", &entry.target},
                                      {"MAROVEL_STATUS=", &entry.status},
                                      {"MAROVEL_EXPORT=", &entry.address}}) {
        // An empty value leaves its field out, so no bare "MAROVEL_TARGET=" is sent.
        if (!value->empty()) {
            fields.push_back(name + *value);
        }
    }
    // The iovecs borrow the strings' storage: `fields` must not grow or change from here until the
    // send returns, and the loop needs a reference, since a copy's pointer would dangle.
    std::vector<iovec> vector;
    for (std::string& field : fields) {
        vector.push_back(iovec{field.data(), field.size()});
    }
    // The library drops the entry when no journal listens; the command's
    // own output has already said it all.
    sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
}

}  // namespace marovel::ui
