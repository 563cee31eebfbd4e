// The caller's open disks in `marovel list`, `list --json` and
// `status --json`, read from
// state files as a supervisor writes them (open::SaveState), so that any
// user runs it: no FUSE, loop device or root needed. Each JSON object has
// exactly the fields docs/disk-listing-json.md gives, and the text and the
// JSON list the same disks in the same order. What a close clears of an
// open whose supervisor has gone is checked the same way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/open/open_state.h"
#include "cli/open/runtime_folder.h"
#include "cli/ui/exit_codes.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

using Json = nlohmann::json;

// The field names of the table under "### `section`" of the document: each
// `name` in a row's first cell.
std::set<std::string> DocumentedFields(const std::string& section)
{
    std::ifstream in(std::string(MAROVEL_SOURCE_DIR) + "/docs/disk-listing-json.md");
    std::set<std::string> fields;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) {
            inside = line == "### " + section;
            continue;
        }
        if (!inside || line.rfind("| `", 0) != 0) {
            continue;
        }
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', cell.find('`', at + 1) + 1)) {
            fields.insert(cell.substr(at + 1, cell.find('`', at + 1) - at - 1));
        }
    }
    return fields;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::set<std::string> KeysOf(const Json& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

class OpenListing : public EndToEnd {
protected:
    // The state folder this user's commands use in the test.
    std::string StateFolder()
    {
        const std::string folder = RuntimeFolders() + "/" + std::to_string(geteuid()) + "/marovel-open";
        // The user's runtime folder is made at their first command, and
        // the state folder in it by the first look for open disks.
        EXPECT_EQ(0, Marovel({"list"}).exitCode);
        EXPECT_TRUE(open::IsPrivateFolder(folder)) << folder;
        return folder;
    }
};

// Two open disks, one on a drive letter's partition with a running
// supervisor (this test's process stands in for it), one a whole volume
// whose supervisor has gone: both are listed in text and JSON, by folder,
// with the documented fields and the values the states hold; status --json
// of the first's disk gives the same object.
TEST_F(OpenListing, ListAndStatusShowTheCallersOpenDisksWithTheDocumentedFields)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("a.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("a.img"), "--drive", "Q"}).exitCode);
    const std::string folder = StateFolder();

    open::OpenState running;
    running.id = "1-a";
    running.image = Path("a.img");
    running.folder = Path("files-a");
    running.target = "Q:";
    running.partition = 2;
    running.fs = "ext4";
    running.fsProgram = "kernel ext4";
    running.phase = "open";
    running.supervisor = getpid();
    running.supervisorStart = open::StartTimeOf(getpid());
    open::SaveState(folder, running);

    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    open::OpenState stopped;
    stopped.id = "2-b";
    stopped.image = Path("b.img");
    stopped.folder = Path("files-0b");  // before files-a by name, though saved second
    stopped.target = "\\??\\MarovelDiskVolume7\\";
    stopped.fs = "exfat";
    stopped.fsProgram = "mount.exfat-fuse";
    stopped.fuse = true;
    stopped.readOnly = true;
    stopped.phase = "closing";
    stopped.supervisor = gone;
    stopped.supervisorStart = 1;
    open::SaveState(folder, stopped);

    CommandResult listed = Marovel({"list", "--json"});
    ASSERT_EQ(0, listed.exitCode) << listed.Describe();
    const Json all = Json::parse(listed.out);
    ASSERT_EQ(1u, all.at("disks").size()) << listed.out;
    EXPECT_EQ(DocumentedFields("DISK"), KeysOf(all["disks"][0]));
    const Json& opened = all.at("openDisks");
    ASSERT_EQ(2u, opened.size()) << listed.out;
    for (const Json& disk : opened) {
        EXPECT_EQ(DocumentedFields("OPEN DISK"), KeysOf(disk)) << disk.dump();
    }
    const Json& first = opened[0];
    EXPECT_EQ(Path("files-0b"), first["folder"]);
    EXPECT_EQ(Path("b.img"), first["image"]);
    EXPECT_EQ("\\??\\MarovelDiskVolume7\\", first["mountPoint"]);
    EXPECT_TRUE(first["driveLetter"].is_null());
    EXPECT_TRUE(first["partition"].is_null()) << "the whole disk";
    EXPECT_EQ("exfat", first["fileSystem"]);
    EXPECT_EQ("mount.exfat-fuse", first["servedBy"]);
    EXPECT_EQ(true, first["fuse"]);
    EXPECT_EQ(true, first["readOnly"]);
    EXPECT_EQ("closing", first["phase"]);
    EXPECT_EQ((Json{{"pid", gone}, {"running", false}}), first["supervisor"]);
    const Json& second = opened[1];
    EXPECT_EQ(Path("files-a"), second["folder"]);
    EXPECT_EQ(all["disks"][0]["mountPoint"], second["mountPoint"]) << "joins its Marovel disk";
    EXPECT_EQ("Q:", second["driveLetter"]);
    EXPECT_EQ(2, second["partition"]);
    EXPECT_EQ("ext4", second["fileSystem"]);
    EXPECT_EQ("kernel ext4", second["servedBy"]);
    EXPECT_EQ(false, second["fuse"]);
    EXPECT_EQ(false, second["readOnly"]);
    EXPECT_EQ("open", second["phase"]);
    EXPECT_EQ((Json{{"pid", getpid()}, {"running", true}}), second["supervisor"]);

    // The text lists the same two, in the same order.
    CommandResult text = Marovel({"list"});
    ASSERT_EQ(0, text.exitCode) << text.Describe();
    const size_t b = text.out.find("  " + Path("files-0b") + "  \\??\\MarovelDiskVolume7\\, exfat");
    const size_t a = text.out.find("  " + Path("files-a") + "  Q: partition 2, ext4 through kernel ext4");
    ASSERT_NE(std::string::npos, b) << text.out;
    ASSERT_NE(std::string::npos, a) << text.out;
    EXPECT_LT(b, a) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("(its supervisor has stopped", b)) << text.out;
    EXPECT_LT(text.out.find("(its supervisor has stopped", b), a) << "only the stopped one:\n" << text.out;

    // status --json of the disk names the open disk on it, with the same
    // fields; a disk nobody opened has null.
    CommandResult status = Marovel({"status", "Q:", "--json"});
    ASSERT_EQ(0, status.exitCode) << status.Describe();
    EXPECT_EQ(second, Json::parse(status.out).at("openDisk")) << status.out;

    // None open: an empty array, not a missing member.
    open::RemoveState(folder, running);
    open::RemoveState(folder, stopped);
    CommandResult none = Marovel({"list", "--json"});
    EXPECT_EQ(Json::array(), Json::parse(none.out).at("openDisks")) << none.out;
    status = Marovel({"status", "Q:", "--json"});
    EXPECT_TRUE(Json::parse(status.out).at("openDisk").is_null()) << status.out;
    EXPECT_EQ(0, Marovel({"unmount", "Q:"}).exitCode);
}

// A close that finds an open's supervisor gone clears what it left, and of
// the Marovel disk it unmounts only the disk of the open's own image: the
// daemon may have been restarted since and the letter given to another
// image, which stays mounted and is named. A disk already gone is said so.
TEST_F(OpenListing, CloseOfAnOpenWhoseSupervisorHasGoneUnmountsOnlyTheDiskOfItsOwnImage)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("own.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("other.img"), "--size", "64K"}).exitCode);
    const std::string folder = StateFolder();
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    struct Case {
        const char* name;
        const char* onTheLetter;  // the image mounted on Q: at the close, if any
        std::string says;
        bool stillMounted;
    };
    const Case cases[] = {
        {"another image", "other.img", "left Q: mounted: it is another disk now (" + Path("other.img") + ")", true},
        {"its own image", "own.img", "unmounted the Marovel disk Q:", false},
        {"nothing", nullptr, "the Marovel disk Q: had gone already", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onTheLetter != nullptr) {
            ASSERT_EQ(0, Marovel({"mount", Path(c.onTheLetter), "--drive", "Q"}).exitCode);
        }
        std::filesystem::create_directories(Path("files"));
        open::OpenState crashed;
        crashed.id = "1-crashed";
        crashed.image = Path("own.img");
        crashed.folder = Path("files");
        crashed.daemonSocket = daemon_->socket();
        crashed.target = "Q:";
        crashed.mountedDisk = true;
        crashed.fs = "ext4";
        crashed.phase = "open";
        crashed.supervisor = gone;
        crashed.supervisorStart = 1;
        open::SaveState(folder, crashed);

        CommandResult closed = Marovel({"close", Path("files")});
        EXPECT_EQ(0, closed.exitCode) << closed.Describe();
        EXPECT_TRUE(Contains(closed.err, c.says)) << closed.err;
        EXPECT_TRUE(Contains(closed.err, "its supervisor had stopped")) << closed.err;
        CommandResult listed = Marovel({"list"});
        EXPECT_EQ(c.stillMounted, !Contains(listed.out, "no disks are mounted")) << listed.out;
        if (c.stillMounted) {
            EXPECT_TRUE(Contains(listed.out, Path("other.img"))) << listed.out;
        }
        EXPECT_FALSE(Contains(listed.out, Path("files"))) << "the open disk is still listed:\n" << listed.out;
        if (c.stillMounted) {
            ASSERT_EQ(0, Marovel({"unmount", "Q:"}).exitCode);
        }
    }
}

// An open its supervisor closed because the daemon had gone leaves a note:
// the next close that names it (by folder, image or Marovel disk) says it
// was closed already and why, exit 0, and forgets the note, so a close after
// it finds nothing of the caller's open (exit 3); another open's note is
// left for its own close.
TEST_F(OpenListing, ACloseOfAnOpenItsSupervisorClosedWhenTheDaemonWentSaysSoOnce)
{
    const std::string folder = StateFolder();
    for (const std::string& named : {Path("files"), Path("own.img"), std::string("m")}) {
        SCOPED_TRACE(named);
        open::SaveEnded(folder, open::EndedOpen{"1-gone", Path("files"), Path("own.img"),
                                                "M:", "the daemon serving M: stopped at 2027-01-02T06:20:30Z"});
        open::SaveEnded(folder, open::EndedOpen{"2-other", Path("other"), Path("other.img"),
                                                "N:", "the daemon serving N: stopped at 2027-01-02T06:20:31Z"});
        CommandResult closed = Marovel({"close", named});
        EXPECT_EQ(0, closed.exitCode) << closed.Describe();
        EXPECT_TRUE(Contains(closed.err, Path("files") + " was closed already, when the daemon serving M: stopped at "
                                                         "2027-01-02T06:20:30Z (M: went with it)"))
            << closed.err;
        EXPECT_FALSE(Contains(closed.err, Path("other"))) << closed.err;
        CommandResult again = Marovel({"close", named});
        EXPECT_EQ(ui::kExitRefused, again.exitCode) << "said once: " << again.Describe();
        CommandResult other = Marovel({"close", Path("other")});
        EXPECT_EQ(0, other.exitCode) << other.Describe();
        EXPECT_TRUE(Contains(other.err, Path("other") + " was closed already")) << other.err;
    }
}

}  // namespace
}  // namespace marovel::test
