// The daemon's log: one line per event (start, every mount and unmount with
// its outcome, refused requests and connections, the shutdown), each with
// the time and, for a client's request, who sent it. Lines go to the
// systemd journal (which any syslog reader also sees) and to standard
// error, unless standard error is itself the journal (a service).
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace marovel::daemon {

class DaemonLog {
public:
    explicit DaemonLog(std::ostream& out);
    void Line(const std::string& text);

private:
    std::mutex mutex_;
    std::ostream& out_;
    bool toStream_;
};

}  // namespace marovel::daemon
