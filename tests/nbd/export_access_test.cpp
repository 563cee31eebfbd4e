// Who may use a TCP export: NBD itself admits anyone who can reach the port,
// so the export requires TLS with a key made for it (TLS-PSK) and admits
// nobody without it; the client commands it prints (the README's) work as
// printed, and from "another machine" with a copy of the key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

const RunAs kDev2{1002, 1002, {}};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The printed lines that start with `prefix` (after the two-space indent).
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  " + prefix, 0) == 0) {
            found.push_back(line.substr(2));
        }
    }
    return found;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ExportAccess : public NbdExport {
protected:
    // `marovel export E: --port N EXTRA`, ready; asserts.
    std::unique_ptr<ToolProcess> ExportOverTcp(uint16_t port, std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {"export", "E:", "--port", std::to_string(port)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto process = std::make_unique<ToolProcess>(ToolCall{MarovelCommand(arguments), std::nullopt, -1}, folder_);
        ToolProcess* running = process.get();
        EXPECT_TRUE(WaitUntil([&] { return Contains(running->Out(), "Press Ctrl-C") || !running->Running(); }));
        EXPECT_TRUE(running->Running()) << running->Out() << running->Err();
        return process;
    }
    // A printed command line run by the shell in the test folder, HOME
    // there too (for ~/marovel-nbd), as `as`.
    ToolResult Shell(const std::string& line, std::optional<RunAs> as = std::nullopt)
    {
        return Tool({"sh", "-c", "HOME=" + folder_ + "; cd " + folder_ + " && " + line}, as);
    }
};

TEST_F(ExportAccess, ATcpExportAdmitsOnlyClientsHoldingItsKeyAndItsPrintedCommandsWork)
{
    NBD_REQUIRE(HaveProgram("qemu-img") && HaveProgram("qemu-io"), "needs qemu-utils");
    MountEncrypted("disk.img", "1M", "E");
    const uint16_t port = FreePort();
    auto exported = ExportOverTcp(port);
    // Another user (or, without root, this user) without the key: no plain
    // NBD, no made-up key, no reading the key file.
    std::optional<RunAs> other;
    if (geteuid() == 0) {
        other = kDev2;
    }
    const std::string plain = "nbd://127.0.0.1:" + std::to_string(port) + "/";
    const std::string forged = Path("forged.psk");
    {
        std::ofstream file(forged);
        file << "marovel:" << std::string(64, 'a') << "\n";
    }
    chmod(forged.c_str(), 0644);
    WriteFile("small.bin", std::vector<uint8_t>(65536, 0x77));
    const std::string forgedUri = "nbds://marovel@127.0.0.1:" + std::to_string(port) + "/?tls-psk-file=" + forged;
    const std::vector<std::string> refused[] = {
        {"nbdinfo", "--size", plain},
        {"nbdcopy", Path("small.bin"), plain},
        {"nbdinfo", "--size", forgedUri},
        {"nbdcopy", Path("small.bin"), forgedUri},
    };
    for (const std::vector<std::string>& attempt : refused) {
        ToolResult result = Tool(attempt, other);
        EXPECT_NE(0, result.exitCode) << "admitted without the key:\n" << result.Describe();
        EXPECT_TRUE(Contains(result.err, "TLS") || Contains(result.err, "tls")) << result.err;
    }
    EXPECT_EQ(std::vector<uint8_t>(65536, 0), ReadDisk("E:", 0, 65536)) << "written without the key";

    const std::string out = exported->Out();
    const std::string marker = "the TLS-PSK key ";
    ASSERT_TRUE(Contains(out, marker)) << out;
    const std::string key = out.substr(out.find(marker) + marker.size(),
                                       out.find(" (user") - out.find(marker) - marker.size());
    const std::string uri = "nbds://marovel@127.0.0.1:" + std::to_string(port) + "/?tls-psk-file=" + key;
    EXPECT_TRUE(Contains(out, "at\n  " + uri + "\n")) << out;
    struct stat status {};
    ASSERT_EQ(0, stat(key.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777) << "the key file is the exporter's alone";
    ASSERT_EQ(0, stat(std::filesystem::path(key).parent_path().c_str(), &status));
    EXPECT_EQ(0700u, status.st_mode & 07777);
    if (other) {
        ToolResult stolen = Tool({"cat", key}, other);
        EXPECT_NE(0, stolen.exitCode) << "another user read the key:\n" << stolen.Describe();
    }

    // The printed commands, exactly as printed: qemu-img writes a qcow2's
    // data in, nbdcopy reads the disk back out, nbdinfo and qemu-img info
    // describe it.
    ASSERT_EQ(0, Tool({"qemu-img", "create", "-f", "qcow2", Path("vm.qcow2"), "64K"}).exitCode);
    ASSERT_EQ(0, Tool({"qemu-io", "-c", "write -P 0x5a 0 64k", Path("vm.qcow2")}).exitCode);
    const std::vector<std::string> commands[] = {LinesStarting(out, "qemu-img convert"), LinesStarting(out, "nbdcopy"),
                                                 LinesStarting(out, "nbdinfo"), LinesStarting(out, "qemu-img info")};
    for (const std::vector<std::string>& lines : commands) {
        ASSERT_EQ(1u, lines.size()) << out;
        ToolResult ran = Shell(lines[0]);
        EXPECT_EQ(0, ran.exitCode) << lines[0] << "\n" << ran.Describe();
    }
    std::vector<uint8_t> backup = ReadWholeFile(Path("backup.img"));
    ASSERT_EQ(1u << 20, backup.size());
    EXPECT_EQ(std::vector<uint8_t>(65536, 0x5a), std::vector<uint8_t>(backup.begin(), backup.begin() + 65536));
    EXPECT_EQ(std::vector<uint8_t>(65536, 0x5a), ReadDisk("E:", 0, 65536)) << "the write reached the disk";

    // nbdfuse, as printed (root needs no sudo; only root may use FUSE here).
    std::vector<std::string> fuse = LinesStarting(out, "mkdir -p ~/marovel-nbd && sudo nbdfuse");
    ASSERT_EQ(1u, fuse.size()) << out;
    if (geteuid() == 0 && HaveProgram("nbdfuse")) {
        ToolResult started = Shell(Replaced(fuse[0], "sudo ", ""));
        EXPECT_EQ(0, started.exitCode) << started.Describe();
        const std::string file = Path("marovel-nbd/nbd");
        EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(file).size() == (1u << 20); })) << "nbdfuse's file";
        std::vector<uint8_t> seen = ReadWholeFile(file);
        EXPECT_EQ(std::vector<uint8_t>(65536, 0x5a),
                  std::vector<uint8_t>(seen.begin(), seen.begin() + std::min<size_t>(seen.size(), 65536)));
        // A TCP export refuses the first Ctrl-C while a client is connected,
        // as a Unix-socket one does, and its usage says so.
        EXPECT_TRUE(Contains(out, "refused while NBD clients are connected")) << out;
        exported->Kill(SIGINT);
        EXPECT_TRUE(WaitUntil([&] { return Contains(exported->Err(), "still connected"); })) << exported->Err();
        EXPECT_TRUE(exported->Running()) << "a Ctrl-C ended a TCP export under a connected client";
        Tool({"fusermount3", "-u", Path("marovel-nbd")});
    }

    // "Another machine": the same commands with a copy of the key there.
    if (other) {
        const std::string there = Path("elsewhere");
        ASSERT_EQ(0, mkdir(there.c_str(), 0700));
        std::filesystem::copy_file(key, there + "/keys.psk");
        ASSERT_EQ(0, chown(there.c_str(), other->uid, other->gid));
        ASSERT_EQ(0, chown((there + "/keys.psk").c_str(), other->uid, other->gid));
        for (const std::string& line : LinesStarting(out, "nbdinfo")) {
            ToolResult ran = Tool({"sh", "-c", Replaced(line, key, there + "/keys.psk")}, other);
            EXPECT_EQ(0, ran.exitCode) << ran.Describe();
        }
    }

    exported->Kill(SIGTERM);
    EXPECT_EQ(0, exported->Wait()) << exported->Err();
    EXPECT_NE(0, access(std::filesystem::path(key).parent_path().c_str(), F_OK)) << "the key outlived the export";
}

// The README's block for TCP clients, as written there, with only the
// key's folder and the port put in: every command succeeds and the bytes
// arrive.
TEST_F(ExportAccess, TheReadmesCommandsForTcpClientsWorkAsWritten)
{
    NBD_REQUIRE(HaveProgram("qemu-img") && HaveProgram("qemu-io"), "needs qemu-utils");
    std::ifstream readme(MAROVEL_SOURCE_DIR "/README.md");
    std::stringstream whole;
    whole << readme.rdbuf();
    const std::string text = whole.str();
    const size_t section = text.find("**Over TCP, from this machine or another one.**");
    ASSERT_NE(std::string::npos, section);
    const size_t start = text.find("```sh\n", section) + 6;
    std::string block = text.substr(start, text.find("```", start) - start);

    MountEncrypted("disk.img", "1M", "E");
    const uint16_t port = FreePort();
    auto exported = ExportOverTcp(port);
    const std::string out = exported->Out();
    const std::string marker = "the TLS-PSK key ";
    ASSERT_TRUE(Contains(out, marker)) << out;
    const std::string key = out.substr(out.find(marker) + marker.size(),
                                       out.find(" (user") - out.find(marker) - marker.size());
    const std::string written = "/run/user/1000/marovel-export-E-Ab12Cd";
    ASSERT_TRUE(Contains(block, "KEYDIR=" + written + "\n")) << block;
    block = Replaced(Replaced(block, written, std::filesystem::path(key).parent_path()), "10809", std::to_string(port));
    const bool fuse = geteuid() == 0 && HaveProgram("nbdfuse");
    // Only root may use FUSE here, and root needs no sudo.
    block = fuse ? Replaced(block, "sudo ", "") : block.substr(0, block.find("# nbdfuse"));

    ASSERT_EQ(0, Tool({"qemu-img", "create", "-f", "qcow2", Path("vm.qcow2"), "64K"}).exitCode);
    ASSERT_EQ(0, Tool({"qemu-io", "-c", "write -P 0x3c 0 64k", Path("vm.qcow2")}).exitCode);
    ToolResult ran = Shell("set -e\n" + block);
    EXPECT_EQ(0, ran.exitCode) << block << "\n" << ran.Describe();
    EXPECT_TRUE(Contains(ran.out, "export-size: 1048576")) << "nbdinfo\n" << ran.out;
    EXPECT_EQ(std::vector<uint8_t>(65536, 0x3c), ReadDisk("E:", 0, 65536)) << "qemu-img convert wrote the disk";
    std::vector<uint8_t> backup = ReadWholeFile(Path("backup.img"));
    ASSERT_EQ(1u << 20, backup.size()) << "nbdcopy read the disk";
    EXPECT_EQ(std::vector<uint8_t>(65536, 0x3c), std::vector<uint8_t>(backup.begin(), backup.begin() + 65536));
    if (fuse) {
        const std::string file = Path("marovel-nbd/nbd");
        EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(file).size() == (1u << 20); })) << "nbdfuse's file";
        Tool({"fusermount3", "-u", Path("marovel-nbd")});
    }
    exported->Kill(SIGTERM);
    EXPECT_EQ(0, exported->Wait()) << exported->Err();
}

// Without client authentication only when asked by name, with a warning,
// and never on an address other machines reach.
TEST_F(ExportAccess, AnExportWithoutAuthenticationIsExplicitLoopbackOnlyAndWarned)
{
    MountEncrypted("disk.img", "1M", "E");
    const uint16_t port = FreePort();
    {
        auto exported = ExportOverTcp(port, {"--allow-anyone"});
        EXPECT_TRUE(Contains(exported->Err(), "warning: --allow-anyone: every local user can connect"))
            << exported->Err();
        ToolResult info = Tool({"nbdinfo", "--size", "nbd://127.0.0.1:" + std::to_string(port) + "/"});
        EXPECT_EQ("1048576\n", info.out) << info.Describe();
        exported->Kill(SIGTERM);
        EXPECT_EQ(0, exported->Wait());
    }
    struct Case {
        std::vector<std::string> arguments;
        const char* why;
    };
    const Case cases[] = {
        {{"export", "E:", "--port", "1", "--allow-anyone", "--bind", "0.0.0.0"}, "is not a loopback address"},
        {{"export", "E:", "--port", "1", "--allow-anyone", "--bind", "192.168.1.5"}, "is not a loopback address"},
        {{"export", "E:", "--allow-anyone"}, "--allow-anyone"},
        {{"export", "E:", "--port", "1", "--tls-certificates", Path("no-such-folder")}, "ca-cert.pem"},
    };
    for (const Case& c : cases) {
        ToolResult refused = Tool(MarovelCommand(c.arguments));
        EXPECT_EQ(2, refused.exitCode) << refused.Describe();
        EXPECT_TRUE(Contains(refused.err, c.why)) << refused.err;
    }
}

}  // namespace
}  // namespace marovel::test
