/*
 * Starts exports and client tools as child processes in the test's folder and hands their output
 * and exit codes back to the tests. MarovelCommand points an export at the fixture's daemon, so
 * the disk has to be mounted there before Export is called. Export waits for readiness, then wraps
 * the process in a RunningExport, which Stop ends. The counter exports_ numbers sockets and
 * read-back files, so their names never collide within a test.
 */
#include "tests/nbd/nbd_export_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>

namespace marovel::test {

bool InCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Gives -1 when the export has no child; check for that before kill(), where -1 means every
// process the caller may signal.
pid_t RunningExport::NbdkitPid() const
{
    std::vector<pid_t> children = ChildrenOf(process_->pid());
    return children.empty() ? -1 : children.front();
}

int RunningExport::Stop()
{
    process_->Kill(SIGTERM);
    return process_->Wait();
}

void NbdExport::SetUp()
{
    // A missing tool returns from SetUp here, so the base set-up is not run.
    NBD_REQUIRE(HaveProgram("nbdkit") && HaveProgram("nbdinfo") && HaveProgram("nbdcopy"),
                "the NBD export needs nbdkit and libnbd-bin (scripts/ensure-packages installs them)");
    EndToEnd::SetUp();
}

std::vector<std::string> NbdExport::MarovelCommand(std::vector<std::string> arguments) const
{
    arguments.insert(arguments.begin(), MAROVEL_BINARY);
    arguments.push_back("--socket");
    // Read at each call: after a test replaces daemon_, later commands go to the new daemon.
    arguments.push_back(daemon_->socket());
    return arguments;
}

void NbdExport::MountEncrypted(const std::string& name, const std::string& size, const std::string& drive,
                               bool readOnly, std::optional<RunAs> as)
{
    CreateEncryptedImage(name, size, "export passphrase", as);
    if (as) {
        GiveTo(name, *as);
    }
    std::vector<std::string> arguments = {"mount", Path(name), "--drive", drive, "--passphrase-fd", "0"};
    if (readOnly) {
        arguments.push_back("--read-only");
    }
    CommandResult mounted = Marovel(arguments, "export passphrase\n", as);
    // ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
}

std::unique_ptr<RunningExport> NbdExport::Export(const std::string& target, std::vector<std::string> extra,
                                                 std::optional<RunAs> as)
{
    const std::string socket = Path("export" + std::to_string(exports_++) + ".sock");
    std::vector<std::string> arguments = {"export", target, "--unix", socket};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto process = std::make_unique<ToolProcess>(ToolCall{MarovelCommand(arguments), as, -1}, folder_);
    ToolProcess* running = process.get();
    // A readiness wait: the export prints its commands once nbdkit listens.
    bool ready = WaitUntil(
        [&] { return running->Out().find("Press Ctrl-C") != std::string::npos || !running->Running(); });
    // The wait also ends when the process dies, so Running() is checked too. EXPECT, because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(ready && running->Running()) << "the export did not start:\n" << running->Out() << running->Err();
    return std::make_unique<RunningExport>(std::move(process), socket);
}

ToolResult NbdExport::ExportFailing(const std::string& target, std::optional<RunAs> as)
{
    const std::string socket = Path("refused" + std::to_string(exports_++) + ".sock");
    return RunTool(ToolCall{MarovelCommand({"export", target, "--unix", socket}), as, -1}, folder_);
}

ToolResult NbdExport::Tool(std::vector<std::string> arguments, std::optional<RunAs> as)
{
    return RunTool(ToolCall{std::move(arguments), std::move(as), -1}, folder_);
}

std::vector<uint8_t> NbdExport::ReadDisk(const std::string& target, uint64_t offset, uint64_t length)
{
    const std::string file = Path("readback" + std::to_string(exports_++) + ".bin");
    CommandResult read = Marovel(
        {"read", target, "--offset", std::to_string(offset), "--length", std::to_string(length), "-o", file});
    EXPECT_EQ(0, read.exitCode) << read.Describe();
    // ReadFile takes a name relative to the folder: with folder_ "/tmp/t", substr(7) turns
    // "/tmp/t/readback0.bin" into "readback0.bin".
    std::vector<uint8_t> bytes = ReadFile(file.substr(folder_.size() + 1));
    unlink(file.c_str());
    return bytes;
}

std::vector<uint8_t> RandomBytes(size_t length)
{
    std::vector<uint8_t> bytes(length);
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop resumes at done
    // until the buffer is full.
    for (size_t done = 0; done < length;) {
        ssize_t got = getrandom(bytes.data() + done, length - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        }
    }
    return bytes;
}

uint16_t FreePort()
{
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 here, which makes the kernel choose one; getsockname then writes it into
    // address.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

}  // namespace marovel::test
