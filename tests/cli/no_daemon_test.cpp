// Every command that needs the daemon, when no daemon answers: exit code 4,
// one line that says where it looked, and nothing done (no output file, no
// image touched). Both ways a daemon is missing: no socket at the path, and
// a socket file that nobody listens on any more.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/cli/cli_process.h"

namespace marovel::test {
namespace {

// Runs a table of marovel command lines against two socket paths and checks the exit code, the
// error text and the side effects of each run. The fixture gives the test its own folder under
// /tmp and removes it with its contents afterwards, so the image, the stale socket and the output
// paths named in the commands all lie there. The image has to be made first, since mount and write
// name it, and its size is read once, after the runs against both sockets.
class NoDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array; folder_ is copied from it after the call.
        char pattern[] = "/tmp/marovel-no-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // A socket file whose listener is gone.
    void LeaveStaleSocket(const std::string& path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // bind creates the socket file, and closing the descriptor does not remove it. A connect
        // to this path is refused, while at none.sock there is no file at all: two different
        // failures that must give the same message.
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        close(fd);
    }
    std::string folder_;
};

TEST_F(NoDaemon, EveryCommandThatNeedsTheDaemonExitsWithFourAndSaysWhereItLooked)
{
    CommandResult created = RunMarovel(Invocation{{"image", "create", Path("p.img"), "--size", "64K"}, "", {}, {}},
                                       folder_);
    ASSERT_EQ(0, created.exitCode) << created.Describe();
    const std::string stale = Path("stale.sock");
    LeaveStaleSocket(stale);
    const std::vector<std::vector<std::string>> commands = {
        {"version"},
        {"version", "--json"},
        {"mount", Path("p.img"), "--drive", "E"},
        {"mount", Path("p.img"), "--volume", "--read-only"},
        {"unmount", "E:"},
        {"unmount", "--all"},
        {"status", "E:"},
        {"list"},
        {"list", "--json"},
        {"read", "E:", "--length", "4096", "-o", Path("out")},
        {"write", "E:", "--length", "4096", "-i", Path("p.img")},
        {"export", "E:", "--unix", Path("export.sock")},
    };
    for (const std::string& socket : {Path("none.sock"), stale}) {
        // Taken by value, because --socket and its path are appended to the copy below and the
        // table must be unchanged for the second socket.
        for (std::vector<std::string> arguments : commands) {
            std::string command;
            for (const std::string& argument : arguments) {
                command += " " + argument;
            }
            arguments.push_back("--socket");
            arguments.push_back(socket);
            CommandResult result = RunMarovel(Invocation{arguments, "", {}, {}}, folder_);
            EXPECT_EQ(4, result.exitCode) << "marovel" << command << "\n" << result.Describe();
            EXPECT_NE(std::string::npos,
                      result.err.find("cannot reach the daemon at " + socket + ": no daemon is listening there"))
                << "marovel" << command << "\n"
                << result.err;
            EXPECT_FALSE(std::filesystem::exists(Path("out"))) << "marovel" << command;
            EXPECT_FALSE(std::filesystem::exists(Path("export.sock"))) << "marovel" << command;
        }
    }
    struct stat status {};
    ASSERT_EQ(0, stat(Path("p.img").c_str(), &status));
    // 64K is 64 * 1024 = 65536 bytes.
    EXPECT_EQ(65536, status.st_size) << "the image was touched";
}

}  // namespace
}  // namespace marovel::test
