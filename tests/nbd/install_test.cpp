// ./scripts/install's layout and ./scripts/uninstall: everything goes under
// the prefix (the nbdkit plugin in PREFIX/lib/nbdkit/plugins, not nbdkit's
// system folder), the installed `marovel export` runs nbdkit with that
// plugin by its full path, and the uninstall removes exactly what was
// installed: the prefix is as before, a file put there since stays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string CommandLineOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << file.rdbuf();
    std::string line = text.str();
    for (char& c : line) {
        c = c == '\0' ? ' ' : c;
    }
    return line;
}

// Every path under `root`, relative to it.
std::vector<std::string> Tree(const std::string& root)
{
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        paths.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class Install : public NbdExport {};

TEST_F(Install, EverythingGoesUnderThePrefixAndTheUninstallRemovesExactlyIt)
{
    const std::string prefix = Path("prefix");
    ASSERT_EQ(0, mkdir(prefix.c_str(), 0755));
    // A folder that was there before the install stays after it.
    ASSERT_EQ(0, mkdir((prefix + "/share").c_str(), 0755));
    const std::vector<std::string> before = Tree(prefix);

    ToolResult installed = Tool({MAROVEL_SOURCE_DIR "/scripts/lib/install-tree", MAROVEL_BUILD_DIR, prefix});
    ASSERT_EQ(0, installed.exitCode) << installed.Describe();
    const std::string plugin = prefix + "/lib/nbdkit/plugins/nbdkit-marovel-plugin.so";
    ASSERT_TRUE(std::filesystem::exists(plugin)) << installed.out;
    EXPECT_FALSE(Contains(installed.out, "Installing: /usr/")) << "written outside the prefix:\n" << installed.out;
    ToolResult dumped = Tool({"nbdkit", "--dump-plugin", plugin});
    EXPECT_EQ(0, dumped.exitCode) << "nbdkit takes the installed plugin by its path\n" << dumped.Describe();

    // The installed command finds the installed plugin by itself.
    MountEncrypted("disk.img", "1M", "E");
    const std::string socket = Path("installed.sock");
    ToolProcess exported(ToolCall{{prefix + "/bin/marovel", "export", "E:", "--unix", socket, "--socket",
                                   daemon_->socket()},
                                  std::nullopt,
                                  -1},
                         folder_);
    ASSERT_TRUE(WaitUntil([&] { return Contains(exported.Out(), "Press Ctrl-C") || !exported.Running(); }));
    ASSERT_TRUE(exported.Running()) << exported.Err();
    std::vector<pid_t> children = ChildrenOf(exported.pid());
    ASSERT_FALSE(children.empty());
    EXPECT_TRUE(Contains(CommandLineOf(children.front()), " " + plugin + " ")) << CommandLineOf(children.front());
    ToolResult info = Tool({"nbdinfo", "--size", "nbd+unix:///?socket=" + socket});
    EXPECT_EQ("1048576\n", info.out) << info.Describe();
    exported.Kill(SIGTERM);
    EXPECT_EQ(0, exported.Wait()) << exported.Err();

    // Something of the user's in a folder the install made is left, and
    // so is that folder; everything else goes.
    const std::string kept = prefix + "/lib/nbdkit/plugins/nbdkit-other-plugin.so";
    {
        std::ofstream other(kept);
        other << "not marovel's";
    }
    ToolResult removed = Tool({MAROVEL_SOURCE_DIR "/scripts/uninstall", prefix});
    EXPECT_EQ(0, removed.exitCode) << removed.Describe();
    EXPECT_TRUE(std::filesystem::exists(kept)) << "the uninstall removed a file it did not install";
    std::filesystem::remove(kept);
    ToolResult again = Tool({MAROVEL_SOURCE_DIR "/scripts/uninstall", prefix});
    EXPECT_NE(0, again.exitCode) << "no record is left to uninstall from";
    std::vector<std::string> after = Tree(prefix);
    // The folders the first uninstall had to leave for the user's file.
    for (const char* left : {"lib", "lib/nbdkit", "lib/nbdkit/plugins"}) {
        auto at = std::find(after.begin(), after.end(), left);
        EXPECT_NE(after.end(), at) << left;
        if (at != after.end()) {
            after.erase(at);
        }
    }
    EXPECT_EQ(before, after) << "the install left something behind";
}

// ./scripts/install and ./scripts/uninstall take sudo only where the user
// cannot write: an ordinary user's own prefix needs none (and works where
// sudo is not installed), a system prefix needs it, and root never does.
TEST_F(Install, SudoOnlyForAPrefixTheUserCannotWrite)
{
    std::optional<RunAs> user;
    if (geteuid() == 0) {
        user = kAnn;
    }
    const std::string own = Path("own");
    ASSERT_EQ(0, mkdir(own.c_str(), 0755));
    if (user) {
        ASSERT_EQ(0, chown(own.c_str(), user->uid, user->gid));
    }
    auto choose = [&](const std::string& prefix, std::optional<RunAs> as) {
        return Tool({"bash", "-c",
                     "source " MAROVEL_SOURCE_DIR "/scripts/lib/privilege.bash && choose_sudo \"$1\" && "
                     "echo \"[${sudo_cmd[*]}]\"",
                     "choose", prefix},
                    as);
    };
    ToolResult mine = choose(own + "/not/made/yet", user);
    EXPECT_EQ(0, mine.exitCode) << mine.Describe();
    EXPECT_EQ("[]\n", mine.out) << "sudo for the user's own prefix";

    ToolResult system = choose("/usr/local/marovel-not-there", user);
    if (system.exitCode == 0) {
        EXPECT_EQ("[sudo]\n", system.out) << system.Describe();
    } else {
        EXPECT_TRUE(Contains(system.err, "sudo is not installed")) << system.Describe();
    }
    if (geteuid() == 0) {
        ToolResult root = choose("/usr/local/marovel-not-there", std::nullopt);
        EXPECT_EQ("[]\n", root.out) << root.Describe();
    }
}

}  // namespace
}  // namespace marovel::test
