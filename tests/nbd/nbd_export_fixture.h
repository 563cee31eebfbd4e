// The NBD export end to end: a daemon, disks mounted through the marovel
// command, `marovel export` running nbdkit with the plugin, and the NBD
// tools as clients, all real processes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/end_to_end_support.h"
#include "tests/nbd/tool_process.h"

namespace marovel::test {

// CI must run every test: there a missing facility is a failure; elsewhere
// the test says what it needs and is skipped.
bool InCi();
#define NBD_REQUIRE(condition, why)                      \
    do {                                                 \
        if (!(condition)) {                              \
            if (::marovel::test::InCi()) {               \
                FAIL() << "cannot run in CI: " << (why); \
            }                                            \
            GTEST_SKIP() << (why);                       \
        }                                                \
    } while (0)

// Two ordinary users; neither needs an account (the daemon goes by the
// numbers the kernel reports).
const RunAs kAnn{65534, 65534, {}};
const RunAs kBob{65533, 65533, {}};

class RunningExport {
public:
    RunningExport(std::unique_ptr<ToolProcess> process, std::string socket)
        : process_(std::move(process)), socket_(std::move(socket))
    {
    }
    std::string uri() const { return "nbd+unix:///?socket=" + socket_; }
    const std::string& socket() const { return socket_; }
    ToolProcess& process() { return *process_; }
    // The nbdkit that `marovel export` runs.
    pid_t NbdkitPid() const;
    // SIGTERM, as Ctrl-C would: the export's exit code.
    int Stop();

private:
    std::unique_ptr<ToolProcess> process_;
    std::string socket_;
};

class NbdExport : public EndToEnd {
protected:
    void SetUp() override;

    // An encrypted image with a passphrase header, mounted on `drive`.
    void MountEncrypted(const std::string& name, const std::string& size, const std::string& drive,
                        bool readOnly = false, std::optional<RunAs> as = std::nullopt);
    // `marovel export TARGET --unix <socket in the test folder> EXTRA...`,
    // ready when it has printed how to use it. Asserts.
    std::unique_ptr<RunningExport> Export(const std::string& target, std::vector<std::string> extra = {},
                                          std::optional<RunAs> as = std::nullopt);
    // The same, expected to fail at once: its result.
    ToolResult ExportFailing(const std::string& target, std::optional<RunAs> as);

    ToolResult Tool(std::vector<std::string> arguments, std::optional<RunAs> as = std::nullopt);
    std::vector<std::string> MarovelCommand(std::vector<std::string> arguments) const;

    // Bytes of the disk through the daemon (marovel read), for checks that
    // do not go through the export.
    std::vector<uint8_t> ReadDisk(const std::string& target, uint64_t offset, uint64_t length);

    int exports_ = 0;
};

// Random bytes from the kernel.
std::vector<uint8_t> RandomBytes(size_t length);

// A loopback port nobody listens on now (the kernel picks it).
uint16_t FreePort();

}  // namespace marovel::test
