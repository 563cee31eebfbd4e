// The log as the journal receives it: in a mount namespace of its own, the
// test listens where the journal does (/run/systemd/journal/socket, on a
// private /run) and reads the daemon's and the command's entries in the
// journal's native protocol: their priorities and fields, what a client
// supplied as its own field, and the events only the command sees (an
// export, an unmount refused as busy).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

using JournalEntry = std::map<std::string, std::string>;

// One datagram of the native protocol: NAME=value lines, or NAME, a newline,
// the value's length (64 bits, little-endian), the value and a newline.
JournalEntry ParseEntry(const std::string& datagram)
{
    JournalEntry entry;
    for (size_t at = 0; at < datagram.size();) {
        const size_t end = datagram.find('\n', at);
        const size_t equals = datagram.find('=', at);
        if (equals != std::string::npos && equals < end) {
            entry[datagram.substr(at, equals - at)] = datagram.substr(equals + 1, end - equals - 1);
            at = end + 1;
            continue;
        }
        uint64_t length = 0;
        std::memcpy(&length, datagram.data() + end + 1, sizeof(length));
        entry[datagram.substr(at, end - at)] = datagram.substr(end + 9, length);
        at = end + 9 + length + 1;
    }
    return entry;
}

class JournalConcurrency : public EndToEnd {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "listening where the journal does needs a mount namespace, so root; not tried as uid "
                         << geteuid();
        }
        // This test's process (ctest runs each test in its own) and its
        // children alone see the private /run.
        ASSERT_EQ(0, unshare(CLONE_NEWNS)) << std::strerror(errno);
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << std::strerror(errno);
        ASSERT_EQ(0, mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")) << std::strerror(errno);
        ASSERT_EQ(0, mkdir("/run/systemd", 0755));
        ASSERT_EQ(0, mkdir("/run/systemd/journal", 0755));
        journal_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(journal_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        ASSERT_EQ(0, bind(journal_, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << std::strerror(errno);
        ASSERT_EQ(0, chmod(address.sun_path, 0666));
        int size = 4 << 20;
        setsockopt(journal_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        EndToEnd::SetUp();
    }
    void TearDown() override
    {
        if (!folder_.empty()) {
            EndToEnd::TearDown();
        }
        if (journal_ >= 0) {
            close(journal_);
        }
    }

    // Every entry received so far, in order.
    const std::vector<JournalEntry>& Entries()
    {
        std::vector<char> buffer(1 << 16);
        for (ssize_t got; (got = recv(journal_, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
            entries_.push_back(ParseEntry(std::string(buffer.data(), static_cast<size_t>(got))));
        }
        return entries_;
    }
    // The first entry whose MESSAGE holds `text`; an empty one when none does.
    JournalEntry Find(const std::string& text)
    {
        for (const JournalEntry& entry : Entries()) {
            auto message = entry.find("MESSAGE");
            if (message != entry.end() && message->second.find(text) != std::string::npos) {
                return entry;
            }
        }
        return {};
    }

    int journal_ = -1;
    std::vector<JournalEntry> entries_;
};

TEST_F(JournalConcurrency, EntriesCarryLevelsAndFieldsAndClientTextOnlyAsItsOwnField)
{
    const std::string forged = "x.img\nMESSAGE=pid 1 (root): unmount E: => STATUS_SUCCESS (0x00000000)";
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path(forged), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    ASSERT_EQ(3, Marovel({"mount", Path(forged), "--drive", "E"}).exitCode);

    std::string image = "\\??\\C:" + Path("plain.img");
    std::replace(image.begin(), image.end(), '/', '\\');
    JournalEntry mounted = Find("mount " + image + " on E: (cache writeback) => STATUS_SUCCESS");
    EXPECT_EQ("6", mounted["PRIORITY"]);
    EXPECT_EQ("marovel", mounted["SYSLOG_IDENTIFIER"]);
    EXPECT_EQ("0", mounted["MAROVEL_UID"]);
    EXPECT_FALSE(mounted["MAROVEL_PID"].empty());
    EXPECT_EQ("E:", mounted["MAROVEL_TARGET"]);
    EXPECT_EQ(image, mounted["MAROVEL_IMAGE"]);
    EXPECT_EQ("STATUS_SUCCESS", mounted["MAROVEL_STATUS"]);
    // The refused mount: a warning; the path whole in its own field, and
    // escaped in the message, which stays one line.
    JournalEntry refused = Find("STATUS_OBJECT_NAME_COLLISION");
    EXPECT_EQ("4", refused["PRIORITY"]);
    std::string forgedImage = "\\??\\C:" + Path(forged);
    std::replace(forgedImage.begin(), forgedImage.end(), '/', '\\');
    EXPECT_EQ(forgedImage, refused["MAROVEL_IMAGE"]);
    EXPECT_EQ(std::string::npos, refused["MESSAGE"].find('\n')) << refused["MESSAGE"];
    EXPECT_NE(std::string::npos, refused["MESSAGE"].find("x.img\\x0AMESSAGE=pid 1")) << refused["MESSAGE"];
    for (const JournalEntry& entry : Entries()) {
        EXPECT_NE(0u, entry.at("MESSAGE").rfind("pid 1 ", 0)) << "a forged entry";
    }

    // The command's own refusal of a busy disk: a warning with its fields.
    {
        Background writer(Command({"write", "E:"}, "abc"), folder_);
        ASSERT_TRUE(WaitUntil([&] {
            return Marovel({"status", "E:", "--json"}).out.find("\"openHandles\":1") != std::string::npos;
        }));
        ASSERT_EQ(5, Marovel({"unmount", "E:"}).exitCode);
        writer.Kill(SIGKILL);
        writer.Wait();
    }
    JournalEntry busy = Find("unmount E: refused: busy, held by ");
    EXPECT_EQ("4", busy["PRIORITY"]);
    EXPECT_EQ("E:", busy["MAROVEL_TARGET"]);
    EXPECT_EQ("BUSY", busy["MAROVEL_STATUS"]);
    EXPECT_EQ("0", busy["MAROVEL_UID"]);

    // An export: who, which disk, where.
    if (access("/usr/bin/nbdkit", X_OK) == 0 || access("/usr/sbin/nbdkit", X_OK) == 0) {
        const std::string socket = Path("export.sock");
        Background exporter(Command({"export", "E:", "--unix", socket}), folder_);
        ASSERT_TRUE(WaitUntil([&] { return !Find("exported E:").empty(); }));
        exporter.Kill(SIGINT);
        EXPECT_EQ(0, exporter.Wait());
        JournalEntry exported = Find("exported E:");
        EXPECT_EQ("6", exported["PRIORITY"]);
        EXPECT_EQ("E:", exported["MAROVEL_TARGET"]);
        EXPECT_EQ("EXPORTED", exported["MAROVEL_STATUS"]);
        EXPECT_EQ("nbd+unix:///?socket=" + socket, exported["MAROVEL_EXPORT"]);
        EXPECT_EQ("exported E: (read-write) at nbd+unix:///?socket=" + socket, exported["MESSAGE"]);
        // The plugin's open of the disk is the daemon's entry of it.
        EXPECT_EQ("6", Find("open \\\\.\\E: for read-write: STATUS_SUCCESS")["PRIORITY"]);
    } else {
        std::cout << "[ NOTE ] nbdkit is not installed: the export's entry is not tried\n";
    }
    ASSERT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

}  // namespace
}  // namespace marovel::test
