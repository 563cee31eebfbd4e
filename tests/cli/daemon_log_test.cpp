// What the daemon's log makes of client-supplied text: every control
// character escaped, everything else kept as it was; and what a person
// sees of the log on a terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/daemon/daemon_log.h"

namespace marovel::daemon {
namespace {

TEST(DaemonLogEscape, ControlCharactersOfEveryKindAreEscapedAndNothingElse)
{
    struct Case {
        std::string text, logged;
    } cases[] = {
        {"a.img\nMESSAGE=x", "a.img\\x0AMESSAGE=x"},
        {"\r\t\x1b[2J\x7f", "\\x0D\\x09\\x1B[2J\\x7F"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"next\xc2\x85line", "next\\u0085line"},               // NEL, a C1 control
        {"sep\xe2\x80\xa8\xe2\x80\xa9", "sep\\u2028\\u2029"},  // line and paragraph separators
        // Paths, names and other text are kept, backslashes and all.
        {"\\??\\C:\\tmp\\caf\xc3\xa9 d\xc3\xa9j\xc3\xa0.img", "\\??\\C:\\tmp\\caf\xc3\xa9 d\xc3\xa9j\xc3\xa0.img"},
        {"\xc2\xa0\xe2\x80\xa7", "\xc2\xa0\xe2\x80\xa7"},  // no-break space, hyphenation point
        {"cut\xc2", "cut\xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.logged, EscapeForLog(c.text)) << c.text;
    }
}

// `marovel daemon &` in a terminal, where no journal listens: the entries
// are lines of text there, not the export format a collector reads from a
// file or a pipe (which the journal tests check).
TEST(DaemonLogOnATerminal, EntriesAreLinesOfTextNotTheExportFormat)
{
    char pattern[] = "/tmp/marovel-tty-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string socket = std::string(pattern) + "/d.sock";
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(MAROVEL_BINARY, "marovel", "daemon", "--socket", socket.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    char buffer[256];
    bool stopping = false;
    for (;;) {
        if (!stopping && seen.find("listening on") != std::string::npos && seen.find('\n') != std::string::npos) {
            kill(pid, SIGTERM);
            stopping = true;
        }
        ssize_t got = read(terminal, buffer, sizeof(buffer));
        if (got <= 0) {
            break;  // the daemon has exited: its side of the terminal is closed
        }
        seen.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    std::filesystem::remove_all(pattern);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(std::string::npos, seen.find(" marovel daemon: listening on " + socket)) << seen;
    EXPECT_NE(std::string::npos, seen.find(" marovel daemon: stopped")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("__REALTIME_TIMESTAMP=")) << seen;
    EXPECT_EQ(std::string::npos, seen.find("MESSAGE=")) << seen;
}

}  // namespace
}  // namespace marovel::daemon
