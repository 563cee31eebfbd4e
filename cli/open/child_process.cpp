/*
 * Runs programs, or a function of this process, in forked children. RunProgram collects both
 * output streams and waits for the end; StartProgram and StartChild return the pid at once and
 * leave the waiting to the caller. For programs, the path and the argument array are made before
 * the fork, and the child then goes through Exec, which either becomes the program or exits with
 * 127. The descriptors opened here are close-on-exec, so of these only the copies on 0, 1 and 2
 * reach the program. An argument vector needs at least the program's name.
 */
#include "cli/open/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace marovel::open {
namespace {

// The pointers borrow the strings' storage, so argv must stay alive and unchanged while they are
// used. The final null is how execv finds the end.
std::vector<char*> ArgvOf(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: what it needs before exec. Messages go to the
// descriptors given.
[[noreturn]] void Exec(std::vector<char*>& argv, const std::string& program, int in, int out, int err)
{
    // The copies made by dup2 lose the close-on-exec flag, which is why they survive execv.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A blocked-signal mask passes through fork and exec, so a signal blocked in the parent would
    // stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!program.empty()) {
        execv(program.c_str(), argv.data());
    }
    // Reached only when nothing was executed: execv returns only on failure, with errno set, and
    // an empty path means the search found no program.
    errno = program.empty() ? ENOENT : errno;
    const char* why = std::strerror(errno);
    ssize_t ignored = write(2, "cannot run ", 11);
    ignored = write(2, argv[0], std::strlen(argv[0]));
    ignored = write(2, ": ", 2);
    ignored = write(2, why, std::strlen(why));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
}

int ExitCodeOf(int status)
{
    // Exit code 3 gives 3; an end by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv)
{
    ProgramResult result;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.errors = std::strerror(errno);
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        result.errors = std::strerror(errno);
        return result;
    }
    std::vector<char*> pointers = ArgvOf(argv);
    const std::string program = FindProgram(argv[0]);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        Exec(pointers, program, nullFd, outPipe[1], errPipe[1]);
    }
    close(nullFd);
    // The parent has to drop its write ends: while one stays open, read never reports the end of
    // the stream and the loop below would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    if (child < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.errors = std::strerror(errno);
        return result;
    }
    // Both pipes are watched together. Reading one to its end first could hang, with the child
    // blocked on the other pipe once that is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too, since a closed pipe may report it without POLLIN; the read then
            // returns 0 and ends the stream.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    into[i]->append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    // poll ignores negative descriptors, so a finished stream can keep its slot
                    // while the other goes on.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    // Closed streams do not mean the child has ended; this waits for that and reaps it, starting
    // over when a signal interrupts.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = ExitCodeOf(status);
    return result;
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& logPath)
{
    std::vector<char*> pointers = ArgvOf(argv);
    const std::string program = FindProgram(argv[0]);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_NOFOLLOW refuses a log path whose last component is a symbolic link. When the log cannot
    // be opened, the output goes to /dev/null and the program still starts.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    pid_t child = fork();
    if (child == 0) {
        // Has to be set in the child, since fork clears it; execv of an ordinary program keeps it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int out = logFd >= 0 ? logFd : nullFd;
        Exec(pointers, program, nullFd, out, out);
    }
    close(nullFd);
    if (logFd >= 0) {
        close(logFd);
    }
    return child;
}

pid_t StartChild(const std::function<int()>& serve, const std::string& logPath)
{
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Taken before the fork so the child can compare it with getppid: a different value means it
    // was already handed to another parent and the signal would never come.
    const pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);  // the parent died before the signal was asked for
        }
        dup2(nullFd, 0);
        dup2(nullFd, 1);
        dup2(logFd >= 0 ? logFd : nullFd, 2);
        // The parent's daemon connection and its pipes stay the parent's:
        // the daemon sees the parent's connection end when the parent does.
        std::vector<int> inherited;
        // The numbers are gathered first and closed afterwards, because closing changes the very
        // directory being read. The entries . and .. convert to 0 and drop out, and closedir
        // closes the listing's own descriptor.
        if (DIR* fds = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(fds)) {
                const int fd = std::atoi(entry->d_name);
                if (fd > 2 && fd != dirfd(fds)) {
                    inherited.push_back(fd);
                }
            }
            closedir(fds);
        }
        for (int fd : inherited) {
            close(fd);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An exception must end here: past this frame lie the caller's
        // handlers, which would tear down the parent's chain from the child.
        int result = 1;
        try {
            result = serve();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
        } catch (...) {
            std::fprintf(stderr, "an unknown exception ended the child\n");
        }
        // Leaves without unwinding into the caller's frames or running its exit handlers; whatever
        // serve left in stdio buffers is not flushed.
        _exit(result);
    }
    close(nullFd);
    if (logFd >= 0) {
        close(logFd);
    }
    return child;
}

std::string CommandText(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& argument : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        text += argument.find_first_of(" \t'\"") == std::string::npos ? argument : "'" + argument + "'";
    }
    return text;
}

std::string FindProgram(const std::string& name)
{
    // A name with a slash is returned unchecked, so a missing file shows up only when execv fails.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    folders += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        // Only absolute folders count: an empty or relative PATH entry would search the current
        // directory. With "bin::/bin", the first two entries are passed over and /bin is tried.
        if (end > start && folders[start] == '/' && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool HaveProgram(const std::string& name)
{
    return !FindProgram(name).empty();
}

}  // namespace marovel::open
