// open::StartChild's child, as an open's disk file server runs in it: it
// ends where serve ends, with serve's result and what serve printed in the
// log, or with 1 and the exception's words when serve throws. It never
// unwinds back into its caller's frames: those are the parent's, and their
// handlers would take the parent's chain down from the child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/open/child_process.h"

namespace marovel::test {
namespace {

struct ChildCase {
    const char* name;
    std::function<int()> serve;
    int exitCode;
    const char* logged;
};

TEST(StartChild, EndsWithServesResultOrOneWhenItThrowsAndNeverReturnsToTheCaller)
{
    char folder[] = "/tmp/marovel-start-child-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const ChildCase cases[] = {
        {"returns",
         [] {
             std::fprintf(stderr, "served until the unmount\n");
             return 3;
         },
         3, "served until the unmount"},
        {"throws", []() -> int { throw std::runtime_error("the disk could not be reached"); }, 1,
         "the disk could not be reached"},
    };
    const pid_t parent = getpid();
    for (const ChildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = std::string(folder) + "/" + c.name + ".log";
        pid_t child = -1;
        try {
            child = open::StartChild(c.serve, log);
        } catch (...) {
            if (getpid() != parent) {
                _exit(77);  // the exception left StartChild in the child
            }
            throw;
        }
        if (getpid() != parent) {
            _exit(78);  // the child came back to its caller
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(c.exitCode, WEXITSTATUS(status));
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_NE(std::string::npos, text.str().find(c.logged)) << text.str();
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace marovel::test
