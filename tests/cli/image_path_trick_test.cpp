// Image paths reach only what the client could open itself. The daemon is
// root for everyone and holds other users' images open; an image path that
// leads through /proc back to the daemon's own descriptors (or into /proc
// and /sys at all) would hand an ordinary user what their own rights never
// reach. Each trick is tried as an ordinary user against a real root daemon
// that holds another user's image kept in a 0700 folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

const RunAs kAttacker{1001, 1001, {}};
const RunAs kVictim{1002, 1002, {}};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The descriptor numbers of `pid` and what each leads to.
std::vector<std::pair<std::string, std::string>> DescriptorsOf(pid_t pid)
{
    std::vector<std::pair<std::string, std::string>> found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        char target[4096];
        ssize_t length = readlink((folder + "/" + name).c_str(), target, sizeof(target) - 1);
        found.emplace_back(name, length > 0 ? std::string(target, static_cast<size_t>(length)) : "");
    }
    closedir(listing);
    return found;
}

// The first file-backed mapping of `pid`, as its map_files name.
std::string FirstMappedFile(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (Contains(line, " /")) {
            return line.substr(0, line.find(' '));
        }
    }
    return "";
}

class ImagePathTrickConcurrency : public EndToEnd {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a root daemon and two ordinary users need root; run the suite as root to test them";
        }
        EndToEnd::SetUp();
    }
};

TEST_F(ImagePathTrickConcurrency, NoImagePathReachesTheDaemonsDescriptorsOrTheKernelsFiles)
{
    // The victim's image in her 0700 folder, mounted read-only by her: the
    // daemon holds it open from here on. The file's own mode lets others
    // read it; only the folder keeps them out, and only the folder is what
    // a descriptor link skips.
    const std::string victimFolder = Path("victim");
    ASSERT_EQ(0, mkdir(victimFolder.c_str(), 0700));
    ASSERT_EQ(0, chown(victimFolder.c_str(), kVictim.uid, kVictim.gid));
    WriteFile("victim/secret.img", Pattern(64 * 1024, 9), 0644);
    GiveTo("victim/secret.img", kVictim);
    CommandResult mounted = Marovel({"mount", Path("victim/secret.img"), "--drive", "V", "--read-only"}, "", kVictim);
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    CommandResult own = Marovel({"mount", Path("victim/secret.img"), "--drive", "W", "--read-only"}, "", kAttacker);
    ASSERT_EQ(3, own.exitCode) << "the attacker cannot open the image by its own name\n" << own.Describe();

    const pid_t daemon = daemon_->pid();
    std::string imageFd;
    for (const auto& [number, target] : DescriptorsOf(daemon)) {
        if (target == Path("victim/secret.img")) {
            imageFd = number;
        }
    }
    ASSERT_FALSE(imageFd.empty()) << "the daemon holds the victim's image open";

    // The attacker's own folder, with links into /proc.
    const std::string attackerFolder = Path("attacker");
    ASSERT_EQ(0, mkdir(attackerFolder.c_str(), 0755));
    ASSERT_EQ(0, symlink(("/proc/self/fd/" + imageFd).c_str(), Path("attacker/to-fd").c_str()));
    ASSERT_EQ(0, symlink("/proc/self", Path("attacker/self").c_str()));
    ASSERT_EQ(0, symlink("/dev/fd", Path("attacker/fds").c_str()));
    ASSERT_EQ(0, chown(attackerFolder.c_str(), kAttacker.uid, kAttacker.gid));

    std::string sysFile;
    for (const char* candidate : {"/sys/kernel/uevent_seqnum", "/sys/power/state", "/sys/kernel/mm/ksm/run"}) {
        if (access(candidate, R_OK) == 0) {
            sysFile = candidate;
            break;
        }
    }
    const std::string victimFromRoot = Path("victim/secret.img").substr(1);
    std::vector<std::pair<std::string, std::string>> tricks = {
        {"the daemon's descriptor", "/proc/self/fd/" + imageFd},
        {"its descriptor by /dev/fd", "/dev/fd/" + imageFd},
        {"its descriptor by its pid", "/proc/" + std::to_string(daemon) + "/fd/" + imageFd},
        {"its descriptor by thread-self", "/proc/thread-self/fd/" + imageFd},
        {"its descriptor by fdinfo's folder and ..", "/proc/self/fdinfo/../fd/" + imageFd},
        {"its current folder", "/proc/self/cwd/" + victimFromRoot},
        {"its root", "/proc/self/root/" + victimFromRoot},
        {"a link in the attacker's folder to its descriptor", Path("attacker/to-fd")},
        {"a link in the attacker's folder to /proc/self", Path("attacker/self/fd/" + imageFd)},
        {"a link in the attacker's folder to /dev/fd", Path("attacker/fds/" + imageFd)},
        {"its environment", "/proc/self/environ"},
        {"its mapped files", "/proc/self/map_files/" + FirstMappedFile(daemon)},
        {"its memory", "/proc/self/mem"},
    };
    if (!sysFile.empty()) {
        tricks.emplace_back("a file of /sys", sysFile);
    }
    // Every descriptor the daemon holds (its log, its socket, the images).
    for (const auto& [number, target] : DescriptorsOf(daemon)) {
        tricks.emplace_back("the daemon's descriptor " + number + " (" + target + ")", "/proc/self/fd/" + number);
    }

    char drive = 'E';
    for (const auto& [what, path] : tricks) {
        SCOPED_TRACE(what + ": " + path);
        const std::string letter(1, drive);
        drive = drive == 'U' ? 'E' : static_cast<char>(drive + 1);
        CommandResult refused = Marovel({"mount", path, "--drive", letter, "--read-only"}, "", kAttacker);
        EXPECT_EQ(3, refused.exitCode) << refused.Describe();
        EXPECT_TRUE(Contains(refused.err, "STATUS_ACCESS_DENIED")) << refused.err;
        CommandResult volume = Marovel({"mount", path, "--volume"}, "", kAttacker);
        EXPECT_EQ(3, volume.exitCode) << volume.Describe();
        if (refused.exitCode == 0) {
            (void)Marovel({"unmount", letter + ":"}, "", kAttacker);
        }
    }

    CommandResult version = Marovel({"version"}, "", kAttacker);
    EXPECT_EQ(0, version.exitCode) << "the daemon still serves\n" << version.Describe();
    CommandResult listed = Marovel({"list", "--json"});
    ASSERT_EQ(0, listed.exitCode) << listed.Describe();
    EXPECT_TRUE(Contains(listed.out, "secret.img")) << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("\"mountPoint\"", listed.out.find("\"mountPoint\"") + 1))
        << "only the victim's disk is mounted:\n"
        << listed.out;
    EXPECT_EQ(0, Marovel({"unmount", "V:"}, "", kVictim).exitCode);
}

}  // namespace
}  // namespace marovel::test
