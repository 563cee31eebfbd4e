// Conformance of host file access with a client's rights: inside the scope
// the calling thread's fsuid, fsgid and groups are the identity's, so the
// host's permissions decide; afterwards they are the thread's own again, and
// other threads never see the change. Switching needs root; without it the
// tests are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/security/identity.h"

namespace host::security {
namespace {

// Builds a small tree of files with chosen owners and modes, then opens and creates files in it
// and checks the errno that comes back. The fixture makes the tree as root before a test body runs
// and removes it afterwards. The tests enter a FileAccessScope, check ok() before relying on it,
// probe the files with OpenError and compare ThreadCredentials snapshots from outside and inside
// the scope. Later tests nest scopes, take away a thread's right to switch, and hold scopes on
// several threads at once.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kSharedGroup = 4242;

// The defaulted comparison goes through the groups element by element, so two snapshots are equal
// only if their group lists also agree in length and order.
struct Credentials {
    uid_t fsuid;
    gid_t fsgid;
    std::vector<gid_t> groups;

    bool operator==(const Credentials&) const = default;
};

// setfsuid and setfsgid return the previous ID whether or not they succeed, and -1 is not a valid
// ID, so these calls read the calling thread's values and change nothing.
Credentials ThreadCredentials()
{
    Credentials credentials;
    credentials.fsuid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    credentials.fsgid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    // Size 0 asks only for the number of groups; the second call fills a buffer of that length. No
    // groups, or an error, leaves the list empty.
    long count = syscall(SYS_getgroups, 0, nullptr);
    credentials.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0) {
        syscall(SYS_getgroups, count, credentials.groups.data());
    }
    return credentials;
}

// 0 when the file opens for reading, else the errno.
int OpenError(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

class FileAccessScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "switching a thread's file-system credentials needs root; these tests "
                            "run only as root";
        }
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array, not a string literal.
        char pattern[] = "/tmp/marovel-scope-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        // mkdtemp creates the directory as 0700. Left like that, nobody could not pass through it,
        // and even opening nobody's own file would fail with EACCES.
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));  // so only the files' own modes decide
        rootOnly_ = MakeFile("root-only", 0, 0, 0600);
        nobodyOnly_ = MakeFile("nobody-only", kNobody, kNogroup, 0600);
        groupReadable_ = MakeFile("group-readable", 0, kSharedGroup, 0640);
        nobodyDir_ = dir_ + "/nobody-dir";
        ASSERT_EQ(0, mkdir(nobodyDir_.c_str(), 0700));
        ASSERT_EQ(0, chown(nobodyDir_.c_str(), kNobody, kNogroup));
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp. dir_ is still empty if that happened
        // before the directory was made, and there is nothing to remove.
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    std::string MakeFile(const char* name, uid_t owner, gid_t group, mode_t mode)
    {
        // The stream is a temporary, so the file is written and closed before its owner changes.
        // The later chmod sets the exact mode, whatever umask applied at creation. EXPECT is used
        // because a fatal assertion cannot return from a function that yields a value.
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "contents";
        EXPECT_EQ(0, chown(path.c_str(), owner, group));
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        return path;
    }

    std::string dir_;
    std::string rootOnly_;
    std::string nobodyOnly_;
    std::string groupReadable_;
    std::string nobodyDir_;
};

TEST_F(FileAccessScopeTest, HostPermissionsDecideWhatEachIdentityOpens)
{
    struct Case {
        const char* who;
        IdentityPtr identity;
        int rootOnly;
        int nobodyOnly;
        int groupReadable;
    };
    // The three numbers are the expected errno for the 0600 root file, the 0600 nobody file and
    // the 0640 file of group 4242. For example, user 65533 with primary group 4242 owns none of
    // them, so the first two give EACCES, while the group read bit of 0640 lets the third open.
    const Case cases[] = {
        {"SYSTEM", System(), 0, 0, 0},
        {"user nobody", User(kNobody, kNogroup), EACCES, 0, EACCES},
        {"user nobody in the shared group", User(kNobody, kNogroup, {kSharedGroup}), EACCES, 0, 0},
        {"user whose primary group is the shared one", User(kNobody - 1, kSharedGroup), EACCES, EACCES, 0},
        // Being an administrator of the devices gives no rights over host files.
        {"administrator nobody", Administrator(kNobody, kNogroup), EACCES, 0, EACCES},
        {"user root", User(0, 0), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        // The scope ends with each iteration, so the next identity is entered from the thread's
        // own credentials and not from the previous case's.
        FileAccessScope scope(*c.identity);
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(c.rootOnly, OpenError(rootOnly_));
        EXPECT_EQ(c.nobodyOnly, OpenError(nobodyOnly_));
        EXPECT_EQ(c.groupReadable, OpenError(groupReadable_));
    }
}

TEST_F(FileAccessScopeTest, FilesCreatedInTheScopeBelongToTheIdentity)
{
    const std::string path = nobodyDir_ + "/created";
    {
        FileAccessScope scope(*User(kNobody, kNogroup));
        ASSERT_TRUE(scope.ok());
        // O_EXCL makes the open fail if the file already exists, so the owner checked below comes
        // from a creation inside this scope.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_LE(0, fd) << "errno " << errno;
        close(fd);
        // The process, as root, could create a file here; nobody cannot in root's directory.
        EXPECT_EQ(-1, open((dir_ + "/not-created").c_str(), O_CREAT | O_WRONLY, 0600));
        EXPECT_EQ(EACCES, errno);
    }
    // The stat runs after the scope has ended, as root again; it shows that the ownership was
    // stored with the file.
    struct stat status = {};
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(kNobody, status.st_uid);
    EXPECT_EQ(kNogroup, status.st_gid);
}

TEST_F(FileAccessScopeTest, TheThreadsCredentialsAreRestoredAfterTheScope)
{
    const Credentials before = ThreadCredentials();
    {
        // The groups are given out of order on purpose: 4242 before 100 must read back as 100,
        // 4242.
        FileAccessScope scope(*User(kNobody, kNogroup, {kSharedGroup, 100}));
        ASSERT_TRUE(scope.ok());
        const Credentials inside = ThreadCredentials();
        EXPECT_EQ(kNobody, inside.fsuid);
        EXPECT_EQ(kNogroup, inside.fsgid);
        EXPECT_EQ((std::vector<gid_t>{100, kSharedGroup}), inside.groups);  // the kernel sorts them
    }
    EXPECT_EQ(before, ThreadCredentials());
    EXPECT_EQ(0, OpenError(rootOnly_));
}

TEST_F(FileAccessScopeTest, ASystemScopeInsideAClientsScopeUsesTheProcessCredentials)
{
    FileAccessScope client(*User(kNobody, kNogroup));
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(EACCES, OpenError(rootOnly_));
    {
        FileAccessScope system(*System());
        ASSERT_TRUE(system.ok());
        EXPECT_EQ(0, OpenError(rootOnly_));
    }
    // Leaving the inner scope has to bring back the client's credentials, not the process's;
    // otherwise the rest of the client's work would run as root.
    EXPECT_EQ(EACCES, OpenError(rootOnly_));
    EXPECT_EQ(kNobody, ThreadCredentials().fsuid);
}

// Drops the calling thread's CAP_SETUID and CAP_SETGID (capabilities are per
// thread, so only this thread loses them, until it exits).
bool DropSetIdCapabilities()
{
    // A pid of 0 in the header means the calling thread. The current sets are read first so that
    // capset changes only the two bits and leaves the other capabilities as they were.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Both capabilities have numbers below 32 (6 and 7), so they sit in the first data word and
    // the mask is 0xC0. Clearing them in the permitted set too keeps the thread from raising them
    // again.
    const unsigned mask = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    data[0].inheritable &= ~mask;
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(FileAccessScopeTest, AThreadThatCannotSwitchReportsItForAnotherUserOnly)
{
    const Credentials before = ThreadCredentials();
    // The capabilities are dropped on a separate thread because they cannot be regained; the
    // test's own thread needs them below and in TearDown. A failed ASSERT in the lambda ends only
    // the lambda.
    std::thread unprivileged([&] {
        ASSERT_TRUE(DropSetIdCapabilities());
        const Credentials own = ThreadCredentials();
        {
            FileAccessScope other(*User(kNobody, kNogroup));
            EXPECT_FALSE(other.ok());
            EXPECT_EQ(own, ThreadCredentials());  // nothing half-switched
        }
        {
            // This identity names the uid and gid the thread already has, so ok() is expected even
            // without the right to switch.
            FileAccessScope same(*User(own.fsuid, own.fsgid));
            EXPECT_TRUE(same.ok());
        }
        {
            FileAccessScope system(*System());
            EXPECT_TRUE(system.ok());
        }
        EXPECT_EQ(own, ThreadCredentials());
    });
    unprivileged.join();
    // This thread kept its privileges.
    FileAccessScope scope(*User(kNobody, kNogroup));
    EXPECT_TRUE(scope.ok());
    EXPECT_NE(before, ThreadCredentials());
}

using FileAccessScopeConcurrency = FileAccessScopeTest;

TEST_F(FileAccessScopeConcurrency, AnotherThreadsScopeLeavesThisThreadsCredentials)
{
    const Credentials before = ThreadCredentials();
    // Two promises order the threads: the client enters its scope, this thread checks its own
    // rights while that scope is open, and then the client checks again. The client uses EXPECT,
    // since returning early would leave this thread waiting on entered forever.
    std::promise<void> entered;
    std::promise<void> checked;
    std::thread client([&] {
        FileAccessScope scope(*User(kNobody, kNogroup));
        EXPECT_TRUE(scope.ok());
        EXPECT_EQ(EACCES, OpenError(rootOnly_));
        entered.set_value();
        checked.get_future().wait();
        // Still the client after the other thread opened the file as root.
        EXPECT_EQ(EACCES, OpenError(rootOnly_));
        EXPECT_EQ(0, OpenError(nobodyOnly_));
    });
    entered.get_future().wait();
    EXPECT_EQ(before, ThreadCredentials());
    EXPECT_EQ(0, OpenError(rootOnly_));
    checked.set_value();
    client.join();
}

TEST_F(FileAccessScopeConcurrency, ThreadsSwitchingAtOnceEachKeepTheirOwnRights)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([this, i] {
            // Even threads act as nobody, odd ones as 65533 with primary group 4242. The two kinds
            // have opposite results on nobodyOnly_ and groupReadable_, so credentials leaking
            // between them would show up as a wrong errno.
            const bool asNobody = i % 2 == 0;
            IdentityPtr identity = asNobody ? User(kNobody, kNogroup) : User(kNobody - 1, kSharedGroup);
            for (int round = 0; round < 200; ++round) {
                {
                    FileAccessScope scope(*identity);
                    ASSERT_TRUE(scope.ok());
                    ASSERT_EQ(EACCES, OpenError(rootOnly_));
                    ASSERT_EQ(asNobody ? 0 : EACCES, OpenError(nobodyOnly_));
                    ASSERT_EQ(asNobody ? EACCES : 0, OpenError(groupReadable_));
                }
                // Between rounds the thread must be root again, so each of the 200 rounds tests
                // the restore as well as the switch.
                ASSERT_EQ(0, OpenError(rootOnly_));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace host::security
