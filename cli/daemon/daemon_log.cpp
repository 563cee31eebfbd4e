#include "cli/daemon/daemon_log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

}  // namespace

DaemonLog::DaemonLog(std::ostream& out) : out_(out), toStream_(!StandardErrorIsTheJournal()) {}

void DaemonLog::Line(const std::string& text)
{
    std::lock_guard lock(mutex_);
    // Without a journal to take it (a container, a test) the send fails and
    // the line is still on standard error.
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", LOG_INFO, "SYSLOG_IDENTIFIER=marovel", nullptr);
    if (toStream_) {
        out_ << LogTime() << " marovel daemon: " << text << std::endl;
    }
}

}  // namespace marovel::daemon
