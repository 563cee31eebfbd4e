#include "cli/open/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cli/backend/daemon_backend.h"
#include "cli/open/mount_table.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/status_advice.h"

namespace marovel::open {
namespace {

using Clock = std::chrono::steady_clock;

void Send(int fd, const std::string& line)
{
    if (fd < 0) {
        return;
    }
    std::string text = line;
    for (char& c : text) {
        if (c == '\n') {
            c = '\x1f';  // one message a line; the reader turns them back
        }
    }
    text.push_back('\n');
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

// Everything inherited but standard error and the report pipe is closed:
// the command's daemon connection stays the command's.
void CloseInherited(int keep)
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return;
    }
    std::vector<int> toClose;
    while (dirent* entry = readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != keep && fd != dirfd(fds)) {
            toClose.push_back(fd);
        }
    }
    closedir(fds);
    for (int fd : toClose) {
        close(fd);
    }
}

// The supervisor's own connection to the daemon that serves the disk, kept
// for the disk's life: when that daemon ends (stopped, or killed outright)
// the connection ends with it, also when a new daemon has taken the socket
// since, whose disks are others. It holds a handle on the control device
// because the daemon closes a connection that holds none once it is idle.
class DaemonWatch {
public:
    explicit DaemonWatch(const std::string& socket) : client_(socket)
    {
        const NTSTATUS status = client_.Open(u"\\\\.\\Marovel", GENERIC_READ, &handle_);
        if (!NT_SUCCESS(status)) {
            ui::FailWith("watch the daemon at " + socket + " (open \\\\.\\Marovel)", status);
        }
    }
    bool Ended() const { return client_.EndedByDaemon(); }

private:
    backend::DaemonBackend client_;
    backend::Handle handle_ = 0;
};

// Now, UTC: 2027-01-02T06:20:30Z.
std::string NowText()
{
    const time_t now = std::time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool ChildEnded(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// The supervisor's life once the chain is up.
[[noreturn]] void Supervise(const ChainPlan& plan, OpenState& state, const DaemonWatch& daemon)
{
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&watched, signal);
    }
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    bool stopping = false;
    auto lastBusyLine = Clock::now() - std::chrono::seconds(60);
    auto note = [&](const std::string& text) { LogLine(state.folder, text); };
    auto routine = [&](const std::string& text) { LogLine(state.folder, text, true); };
    std::string daemonGone;
    for (;;) {
        timespec tick{1, 0};
        int signal = sigtimedwait(&watched, nullptr, &tick);
        if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
            if (!stopping) {
                routine("asked to close");
            }
            stopping = true;
        }
        for (pid_t* part : {&state.fileServer, &state.fsProcess}) {
            if (ChildEnded(*part)) {
                if (!stopping) {
                    note(std::string(part == &state.fileServer ? "the disk file's server" : state.fsProgram.c_str()) +
                         " ended by itself; closing");
                }
                *part = 0;
                stopping = true;
            }
        }
        if (daemonGone.empty() && daemon.Ended()) {
            // The Marovel disk went with the daemon: nothing is left to
            // unmount, and a disk of the same name on a daemon started since
            // is someone else's. What the file system had not yet written
            // fails to reach the disk (the export does not connect again);
            // what the daemon took is in the image.
            daemonGone = "the daemon serving " + state.target + " stopped at " + NowText();
            state.mountedDisk = false;
            SaveState(plan.stateFolder, state);
            note(daemonGone + "; closing (what the file system had not yet written to the disk is lost)");
            stopping = true;
        }
        if (!stopping && MountedTypeAt(state.folder).empty()) {
            note("the file system was unmounted; closing");
            stopping = true;
        }
        if (stopping) {
            std::string why;
            const EndedOpen ended{state.id, state.folder, state.image, state.target, daemonGone};
            if (TearDown(plan.stateFolder, state.daemonSocket, state, routine, &why)) {
                if (!daemonGone.empty()) {
                    // For the user's next close, which would find nothing.
                    try {
                        SaveEnded(plan.stateFolder, ended);
                    } catch (const ui::CommandFailure&) {
                        // The journal has the line; close says nothing is open.
                    }
                }
                routine("closed");
                _exit(0);
            }
            if (Clock::now() - lastBusyLine >= std::chrono::seconds(5)) {
                lastBusyLine = Clock::now();
                note("cannot close yet: the file system is in use by " + why);
            }
        }
    }
}

}  // namespace

void LogLine(const std::string& folder, const std::string& text, bool routine)
{
    static const bool journal = access("/run/systemd/journal/socket", W_OK) == 0;
    if (journal) {
        sd_journal_send("MESSAGE=marovel open %s: %s", folder.c_str(), text.c_str(), "PRIORITY=%i", LOG_INFO,
                        "SYSLOG_IDENTIFIER=marovel", nullptr);
    } else if (!routine) {
        std::string line = "marovel open " + folder + ": " + text + "\n";
        ssize_t ignored = write(2, line.data(), line.size());
        (void)ignored;
    }
}

void StartSupervisor(const ChainPlan& plan, OpenState state, const Note& note)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ui::InternalFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    pid_t child = fork();
    if (child < 0) {
        ui::InternalFailure(std::string("cannot start the supervisor: ") + std::strerror(errno));
    }
    if (child == 0) {
        close(report[0]);
        setsid();
        // In its own session, away from the terminal: Ctrl-C there is not
        // for it, and it stays when the command ends.
        int nullFd = ::open("/dev/null", O_RDWR);
        dup2(nullFd, 0);
        dup2(nullFd, 1);
        // Standard error stays for the log lines only where there is no
        // journal and it is a terminal or a file: a pipe's reader (marovel
        // open 2>&1 | less) would otherwise wait for the end of it as long
        // as the disk is open.
        struct stat err {};
        if (access("/run/systemd/journal/socket", W_OK) == 0 || fstat(2, &err) != 0 || S_ISFIFO(err.st_mode) ||
            S_ISSOCK(err.st_mode)) {
            dup2(nullFd, 2);
        }
        close(nullFd);
        CloseInherited(report[1]);
        signal(SIGPIPE, SIG_IGN);
        // Blocked from the start: a close that comes while the chain comes
        // up is seen once it is up.
        sigset_t watched;
        sigemptyset(&watched);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
            sigaddset(&watched, signal);
        }
        sigprocmask(SIG_BLOCK, &watched, nullptr);
        state.supervisor = getpid();
        state.supervisorStart = StartTimeOf(state.supervisor);
        const int fd = report[1];
        std::unique_ptr<DaemonWatch> daemon;
        try {
            // First, so that the daemon is watched from before the chain
            // uses it; a daemon that will not take one more connection of
            // this user's fails the open here, with its words.
            daemon = std::make_unique<DaemonWatch>(state.daemonSocket);
            BringUp(plan, state, [&](const std::string& text) { Send(fd, "note " + text); });
        } catch (const ui::CommandFailure& failure) {
            std::string why;
            TearDown(
                plan.stateFolder, state.daemonSocket, state, [](const std::string&) {}, &why);
            Send(fd, "fail " + std::to_string(failure.code) + " " + failure.what());
            _exit(1);
        } catch (const std::exception& failure) {
            std::string why;
            TearDown(
                plan.stateFolder, state.daemonSocket, state, [](const std::string&) {}, &why);
            Send(fd, "fail 1 " + std::string(failure.what()));
            _exit(1);
        }
        Send(fd, "ok");
        close(fd);
        if (access("/run/systemd/journal/socket", W_OK) == 0) {
            // Standard error is the command's, which says this itself.
            LogLine(state.folder,
                    "open: " + state.image + " on " + state.target + ", " + state.fs + " through " + state.fsProgram);
        }
        Supervise(plan, state, *daemon);
    }
    close(report[1]);
    std::string buffer;
    char chunk[1024];
    for (;;) {
        ssize_t got = read(report[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(got));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            for (char& c : line) {
                if (c == '\x1f') {
                    c = '\n';
                }
            }
            if (line == "ok") {
                close(report[0]);
                return;
            }
            if (line.rfind("note ", 0) == 0) {
                note(line.substr(5));
            } else if (line.rfind("fail ", 0) == 0) {
                close(report[0]);
                const size_t space = line.find(' ', 5);
                const int code = std::atoi(line.substr(5, space - 5).c_str());
                waitpid(child, nullptr, 0);
                throw ui::CommandFailure(static_cast<ui::ExitCode>(code == 0 ? ui::kExitInternal : code),
                                         space == std::string::npos ? "" : line.substr(space + 1));
            }
        }
    }
    close(report[0]);
    waitpid(child, nullptr, 0);
    ui::InternalFailure("the open disk's supervisor ended before the disk was open (see the journal)");
}

}  // namespace marovel::open
