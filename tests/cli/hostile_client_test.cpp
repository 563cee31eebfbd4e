// A hostile ordinary user against a root daemon that serves another user's
// disk: what once stopped the host now gets statuses, the daemon keeps
// serving, and the other user's disk keeps its bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

const RunAs kMallory{65534, 65534, {}};
const RunAs kBob{65533, 65533, {}};

class HostileClientConcurrency : public EndToEnd {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "running a client as another user needs root; run the suite as root to test it";
        }
        EndToEnd::SetUp();
    }
};

TEST_F(HostileClientConcurrency, AnOrdinaryUserCannotStopARootDaemonNorReachAnotherUsersDisk)
{
    CommandResult created = Marovel({"image", "create", Path("bob.img"), "--size", "64K"}, "", kBob);
    ASSERT_EQ(0, created.exitCode) << created.Describe();
    ASSERT_EQ(0, Marovel({"mount", Path("bob.img"), "--drive", "E"}, "", kBob).exitCode);
    WriteFile("block.bin", Pattern(4096, 7), 0644);
    ASSERT_EQ(0, Marovel({"write", "E:", "-i", Path("block.bin")}, "", kBob).exitCode);
    // No writer ever opens it.
    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0666));
    ASSERT_EQ(0, chmod(Path("fifo").c_str(), 0666));

    Invocation hostile{{daemon_->socket(), Path("fifo"), "\\Device\\MarovelDiskVolume0"}, "", kMallory, {}};
    CommandResult attacked = RunProgram(MAROVEL_HOSTILE_CLIENT, hostile, folder_);
    ASSERT_EQ(0, attacked.exitCode) << "the client lost its daemon or waited on it\n" << attacked.Describe();
    // Mounts reach the host file system through the driver and are refused
    // there; opens of anything but the driver's devices are refused by the
    // daemon before anything is opened; Bob's disk is his.
    EXPECT_EQ(
        "open-control 0x00000000\n"
        "mount-fifo 0xC0000024\n"
        "mount-dev-zero 0xC0000024\n"
        "mount-dev-null 0xC0000024\n"
        "mount-host-drive 0xC0000010\n"
        "open-host-root 0xC0000022\n"
        "open-host-drive 0xC0000022\n"
        "open-dev-null 0xC0000022\n"
        "open-fifo 0xC0000022\n"
        "open-other-disk 0xC0000022\n"
        "version 0x00000000\n"
        "close-control 0x00000000\n",
        attacked.out);

    EXPECT_EQ(0, kill(daemon_->pid(), 0)) << "the daemon is gone\n" << daemon_->Log();
    CommandResult read = Marovel({"read", "E:", "--length", "4096", "-o", Path("back.bin")}, "", kBob);
    ASSERT_EQ(0, read.exitCode) << read.Describe();
    EXPECT_EQ(Pattern(4096, 7), ReadFile("back.bin"));
    EXPECT_EQ(0, Marovel({"unmount", "E:"}, "", kBob).exitCode);
}

}  // namespace
}  // namespace marovel::test
