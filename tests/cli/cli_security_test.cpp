// Identities across the process boundary: each command runs as its own
// user, the daemon learns who it is from the socket alone, and the driver's
// rules on who may unmount and open a disk hold for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

// Two ordinary users and a member of the daemon's admin group, none of them
// root. uid 65534 is "nobody"; the others need no account: the daemon goes
// by the numbers the kernel reports.
const RunAs kAnn{65534, 65534, {}};
const RunAs kBob{65533, 65533, {}};
constexpr gid_t kAdminGroup = 4242;
const RunAs kCarol{65532, 65532, {kAdminGroup}};

class CliSecurityConcurrency : public EndToEnd {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "running commands as other users needs root; run the suite as root to test identities";
        }
        EndToEnd::SetUp();
    }
    std::vector<std::string> DaemonArguments() const override { return {"--admin-group", std::to_string(kAdminGroup)}; }
    // An image that `owner` created, so only they (and root) may write it.
    void MountAs(const RunAs& owner, const std::string& name, const std::string& drive)
    {
        CommandResult created = Marovel({"image", "create", Path(name), "--size", "64K"}, "", owner);
        ASSERT_EQ(0, created.exitCode) << created.Describe();
        ASSERT_EQ(0, chmod(Path(name).c_str(), 0644));  // others may read it, only the owner write
        CommandResult mounted = Marovel({"mount", Path(name), "--drive", drive}, "", owner);
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    }
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Ann's drive letter is a name of her own: Bob's unmount finds no disk on
// it. Her volume's name is global: his unmount of it is refused.
TEST_F(CliSecurityConcurrency, AnOrdinaryUsersUnmountOfAnothersDiskFindsOrIsRefusedAndAnAdministratorsSucceeds)
{
    MountAs(kAnn, "ann.img", "E");
    CommandResult refused = Marovel({"unmount", "E:"}, "", kBob);
    EXPECT_EQ(3, refused.exitCode) << refused.Describe();
    EXPECT_EQ("marovel: no disk is mounted as E: (see 'marovel list')\n", refused.err);
    EXPECT_TRUE(Contains(Marovel({"list", "--json"}).out, "\"mountPoint\":\"\\\\??\\\\E:\\\\\"")) << "still mounted";

    CommandResult byRoot = Marovel({"unmount", "E:"});
    EXPECT_EQ(0, byRoot.exitCode) << byRoot.Describe();

    CommandResult volume = Marovel({"mount", Path("ann.img"), "--volume", "--name", "annvol"}, "", kAnn);
    ASSERT_EQ(0, volume.exitCode) << volume.Describe();
    CommandResult volumeRefused = Marovel({"unmount", "annvol"}, "", kBob);
    EXPECT_EQ(3, volumeRefused.exitCode) << volumeRefused.Describe();
    EXPECT_TRUE(Contains(volumeRefused.err, "STATUS_ACCESS_DENIED (0xC0000022)")) << volumeRefused.err;
    CommandResult byAdminGroup = Marovel({"unmount", "annvol"}, "", kCarol);
    EXPECT_EQ(0, byAdminGroup.exitCode) << "a member of the admin group is an administrator\n"
                                        << byAdminGroup.Describe();

    ASSERT_EQ(0, Marovel({"mount", Path("ann.img"), "--drive", "E"}, "", kAnn).exitCode);
    CommandResult byOwner = Marovel({"unmount", "E:"}, "", kAnn);
    EXPECT_EQ(0, byOwner.exitCode) << byOwner.Describe();
}

// The review's three drive-letter scenarios, as the users who found them ran
// them: each second mount on a held letter is refused, and every unmount
// removes the disk its caller means and nothing else.
TEST_F(CliSecurityConcurrency, ADriveLetterAnyUserHoldsIsRefusedToEveryOtherMount)
{
    auto expectCollision = [&](const std::string& image, const std::string& drive, const RunAs& who) {
        CommandResult refused = Marovel({"mount", Path(image), "--drive", drive}, "", who);
        EXPECT_EQ(3, refused.exitCode) << refused.Describe();
        EXPECT_TRUE(Contains(refused.err, "STATUS_OBJECT_NAME_COLLISION (0xC0000035)")) << refused.err;
    };
    auto listed = [&] { return Marovel({"list", "--json"}).out; };
    MountAs(kAnn, "ann.img", "E");
    CommandResult created = Marovel({"image", "create", Path("carol.img"), "--size", "64K"}, "", kCarol);
    ASSERT_EQ(0, created.exitCode) << created.Describe();
    CommandResult bobCreated = Marovel({"image", "create", Path("bob.img"), "--size", "64K"}, "", kBob);
    ASSERT_EQ(0, bobCreated.exitCode) << bobCreated.Describe();

    // 1. An administrator's E: after the user's: refused; the user's unmount
    //    then leaves the letter free for the administrator.
    expectCollision("carol.img", "E", kCarol);
    ASSERT_EQ(0, Marovel({"unmount", "E:"}, "", kAnn).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("carol.img"), "--drive", "E"}, "", kCarol).exitCode);
    ASSERT_EQ(0, Marovel({"unmount", "E:"}, "", kCarol).exitCode);

    // 2. An administrator's J: on the user's: refused, the image not held;
    //    the administrator's unmount of J: takes the user's disk only.
    ASSERT_EQ(0, Marovel({"mount", Path("ann.img"), "--drive", "J"}, "", kAnn).exitCode);
    expectCollision("carol.img", "J", kCarol);
    ASSERT_EQ(0, Marovel({"mount", Path("carol.img"), "--drive", "K"}, "", kCarol).exitCode);
    ASSERT_EQ(0, Marovel({"unmount", "J:"}, "", kCarol).exitCode);
    std::string afterTwo = listed();
    EXPECT_FALSE(Contains(afterTwo, "J:")) << afterTwo;
    EXPECT_TRUE(Contains(afterTwo, "K:")) << afterTwo;
    ASSERT_EQ(0, Marovel({"unmount", "K:"}, "", kCarol).exitCode);

    // 3. A second user's J: on the first's: refused; the first user's disk
    //    stays hers, and the second's unmount finds nothing on J:.
    ASSERT_EQ(0, Marovel({"mount", Path("ann.img"), "--drive", "J"}, "", kAnn).exitCode);
    expectCollision("bob.img", "J", kBob);
    EXPECT_EQ(3, Marovel({"unmount", "J:"}, "", kBob).exitCode);
    ASSERT_EQ(0, Marovel({"unmount", "J:"}, "", kAnn).exitCode);
    EXPECT_EQ("{\"disks\":[],\"openDisks\":[]}\n", listed());
}

TEST_F(CliSecurityConcurrency, TheDaemonKnowsEachClientByItsSocketAndActsWithItsRights)
{
    MountAs(kAnn, "ann.img", "E");
    // An ordinary user's drive letter is in her own names: Bob does not see
    // it, an administrator sees it as Ann's.
    CommandResult bobList = Marovel({"list", "--json"}, "", kBob);
    ASSERT_EQ(0, bobList.exitCode) << bobList.Describe();
    EXPECT_EQ("{\"disks\":[],\"openDisks\":[]}\n", bobList.out);
    CommandResult rootList = Marovel({"list", "--json"});
    EXPECT_TRUE(Contains(rootList.out, "\"owner\":{\"uid\":65534")) << rootList.out;
    EXPECT_TRUE(Contains(rootList.out, "\"linkNamespace\":\"user:65534\"")) << rootList.out;

    // Raw access to Ann's disk is hers and administrators'.
    WriteFile("block.bin", Pattern(4096, 1), 0644);
    CommandResult annWrites = Marovel({"write", "E:", "-i", Path("block.bin")}, "", kAnn);
    EXPECT_EQ(0, annWrites.exitCode) << annWrites.Describe();
    const std::string device = "\\Device\\MarovelDiskVolume0";
    CommandResult bobReads = Marovel({"read", device, "--length", "4096", "-o", Path("bob.bin")}, "", kBob);
    EXPECT_EQ(3, bobReads.exitCode) << bobReads.Describe();
    EXPECT_TRUE(Contains(bobReads.err, "STATUS_ACCESS_DENIED")) << bobReads.err;
    CommandResult carolReads = Marovel({"read", device, "--length", "4096", "-o", Path("carol.bin")}, "", kCarol);
    EXPECT_EQ(0, carolReads.exitCode) << carolReads.Describe();
    EXPECT_EQ(Pattern(4096, 1), ReadFile("carol.bin"));

    // The image is opened with the client's own file rights: Bob may not
    // mount for writing a file only Ann may write, but may mount it
    // read-only, once Ann has let it go.
    ASSERT_EQ(0, Marovel({"unmount", "E:"}, "", kAnn).exitCode);
    CommandResult bobMounts = Marovel({"mount", Path("ann.img"), "--drive", "F"}, "", kBob);
    EXPECT_EQ(3, bobMounts.exitCode) << bobMounts.Describe();
    EXPECT_TRUE(Contains(bobMounts.err, "STATUS_ACCESS_DENIED")) << bobMounts.err;
    CommandResult bobReadOnly = Marovel({"mount", Path("ann.img"), "--drive", "F", "--read-only"}, "", kBob);
    EXPECT_EQ(0, bobReadOnly.exitCode) << bobReadOnly.Describe();
    EXPECT_EQ(0, Marovel({"unmount", "F:"}, "", kBob).exitCode);
}

// Another user sees that Ann's volume exists, its size and that it is
// encrypted, but not how it is unlocked, where its data lies in the image or
// when she mounted it; she and an administrator see all of it.
TEST_F(CliSecurityConcurrency, AnotherUsersDiskShowsNoKeySourceDataOffsetOrMountTime)
{
    CreateEncryptedImage("ann.img", "64K", "ann's secret", kAnn);
    CommandResult mounted = Marovel({"mount", Path("ann.img"), "--volume", "--name", "annvault", "--passphrase-fd",
                                     "0"},
                                    "ann's secret\n", kAnn);
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    struct Case {
        const char* viewer;
        std::optional<RunAs> as;
        bool detailed;
    } cases[] = {{"ann", kAnn, true}, {"bob", kBob, false}, {"root", std::nullopt, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewer);
        CommandResult listed = Marovel({"list", "--json"}, "", c.as);
        ASSERT_EQ(0, listed.exitCode) << listed.Describe();
        EXPECT_EQ(c.detailed, Contains(listed.out, "\"keySource\":\"passphrase header\"")) << listed.out;
        EXPECT_EQ(!c.detailed, Contains(listed.out, "\"keySource\":null")) << listed.out;
        EXPECT_EQ(!c.detailed, Contains(listed.out, "\"dataOffset\":null")) << listed.out;
        EXPECT_EQ(!c.detailed, Contains(listed.out, "\"mountedAt\":null")) << listed.out;
        EXPECT_EQ(!c.detailed, Contains(listed.out, "\"detailsWithheld\":true")) << listed.out;
        EXPECT_TRUE(Contains(listed.out, "\"encrypted\":true")) << listed.out;
        CommandResult status = Marovel({"status", "MarovelDisk_annvault"}, "", c.as);
        ASSERT_EQ(0, status.exitCode) << status.Describe();
        EXPECT_EQ(c.detailed, Contains(status.out, "passphrase header")) << status.out;
        EXPECT_EQ(!c.detailed, Contains(status.out, "mounted since: - (")) << status.out;
        CommandResult text = Marovel({"list"}, "", c.as);
        EXPECT_EQ(c.detailed, Contains(text.out, "passphrase header")) << text.out;
    }
    EXPECT_EQ(0, Marovel({"unmount", "MarovelDisk_annvault"}, "", kAnn).exitCode);
}

}  // namespace
}  // namespace marovel::test
