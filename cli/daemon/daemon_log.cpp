#include "cli/daemon/daemon_log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/daemon/request_log.h"

namespace marovel::daemon {
namespace {

// systemd sets $JOURNAL_STREAM to the device and inode of the stream it
// connected to the service's standard error.
bool StandardErrorIsTheJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    return std::string(stream) == std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
                                      std::to_string(static_cast<unsigned long long>(status.st_ino));
}

// The entry's fields, in the order the export format shows them.
std::vector<std::pair<std::string, std::string>> Fields(const LogEntry& entry)
{
    std::vector<std::pair<std::string, std::string>> fields = {
        {"PRIORITY", std::to_string(entry.priority)},
        {"SYSLOG_IDENTIFIER", "marovel"},
        {"MESSAGE", entry.message},
    };
    if (entry.uid) {
        fields.emplace_back("MAROVEL_UID", std::to_string(*entry.uid));
    }
    if (entry.pid) {
        fields.emplace_back("MAROVEL_PID", std::to_string(*entry.pid));
    }
    for (const auto& [name, value] : {std::pair{"MAROVEL_TARGET", &entry.target},
                                      {"MAROVEL_IMAGE", &entry.image},
                                      {"MAROVEL_STATUS", &entry.status}}) {
        if (!value->empty()) {
            fields.emplace_back(name, *value);
        }
    }
    return fields;
}

// To the journal, each field as it is: the journal's native protocol keeps
// a value with a newline in it whole, as that one field's value.
bool SendToJournal(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::vector<std::string> items;
    items.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        items.push_back(name + "=" + value);
    }
    std::vector<iovec> vector;
    for (std::string& item : items) {
        vector.push_back(iovec{item.data(), item.size()});
    }
    // The library reports success when no journal listens at all (it
    // drops the entry): the journal's socket says whether one can.
    struct stat socket {};
    return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0 &&
           stat("/run/systemd/journal/socket", &socket) == 0 && S_ISSOCK(socket.st_mode);
}

}  // namespace

DaemonLog::DaemonLog(std::ostream& out)
    : out_(out), toStream_(!StandardErrorIsTheJournal()), toTerminal_(isatty(STDERR_FILENO) == 1)
{
}

void DaemonLog::Line(const std::string& text, int priority)
{
    LogEntry entry;
    entry.priority = priority;
    entry.message = text;
    Write(entry);
}

void DaemonLog::Write(const LogEntry& entry)
{
    std::vector<std::pair<std::string, std::string>> fields = Fields(entry);
    std::lock_guard lock(mutex_);
    const bool journaled = SendToJournal(fields);
    if (!toStream_) {
        return;
    }
    // A person reads a terminal (`marovel daemon &`): lines of text, as
    // while a journal keeps the fields.
    if (journaled || toTerminal_) {
        out_ << LogTime() << " marovel daemon: " << EscapeForLog(entry.message) << std::endl;
        return;
    }
    // No journal, and a file or a pipe: the export format (FIELD=value
    // lines, an empty line after the entry), each value escaped so that it
    // stays on its line, for whatever collects it.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    out_ << "__REALTIME_TIMESTAMP=" << now.count() << "\n";
    for (const auto& [name, value] : fields) {
        out_ << name << "=" << EscapeForLog(value) << "\n";
    }
    out_ << std::endl;
}

}  // namespace marovel::daemon
