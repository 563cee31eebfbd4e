// Soak: a real daemon process and client processes of two users working on
// several disks at once for a bounded time. Each client owns a range of
// blocks on one disk and does verified random writes and reads in it, opens
// and closes handles, and now and then asks to unmount its disk while it
// holds it (a busy unmount, which must be refused); one client mounts,
// fills, checks and unmounts a disk of its own over and over; the test
// kills a client now and then and starts another in its place. Plain and
// encrypted disks, a global drive letter, an ordinary user's own letter and
// a named volume (read-only, read back). It reports operations, errors,
// mismatches, p50/p99/max latency and the daemon's memory over time, and
// fails on any error or mismatch, a latency above 2 s (6 s under the thread
// sanitizer), a daemon that grows
// without bound, or a daemon that exits with anything left.
//
// MAROVEL_SOAK_SECONDS sets the duration (60 by default; 15 under the
// thread sanitizer, where it is the concurrency subset; the address
// sanitizer build skips it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "cli/backend/daemon_backend.h"
#include "control/marovel_public.h"
#include "host/rtl/utf16.h"
#include "tests/cli/cli_process.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 4096;
constexpr uint32_t kRangeBlocks = 64;      // each client's share of its disk
constexpr uint64_t kDiskBytes = 8u << 20;  // 8 MiB: room for 32 ranges
constexpr double kLatencyLimitSeconds = 2.0;

// What a client process sends the test through its pipe.
struct Report {
    uint32_t operations = 0;
    uint32_t errors = 0;
    uint32_t mismatches = 0;
    uint32_t busyRefusals = 0;
    uint32_t mounts = 0;
    uint32_t latencies[64] = {};  // microseconds of the last operations
    uint32_t latencyCount = 0;
    uint32_t slowest[5] = {};  // microseconds, by kind: write, read, open, busy unmount, mount cycle
    char firstError[160] = {};
};
const char* const kKinds[5] = {"write", "read", "open and close", "busy unmount", "mount cycle"};

struct DiskPlan {
    std::string name;       // for messages
    std::u16string device;  // what a client opens
    bool writable;
    uint32_t ownerUid;
};

struct ClientPlan {
    size_t disk;       // index into the disks
    uint32_t range;    // which block range of it the client owns
    uint32_t uid;      // 0 or the ordinary user
    bool mountCycler;  // mounts a disk of its own over and over instead
};

std::u16string NtPathOf(const std::string& hostPath)
{
    std::u16string path = u"\\??\\C:";
    for (char16_t c : host::FromUtf8(hostPath)) {
        path.push_back(c == u'/' ? u'\\' : c);
    }
    return path;
}

NTSTATUS MountDrive(backend::Backend& client, char16_t letter, const std::string& image, bool encrypted,
                    const char16_t* name = nullptr)
{
    backend::Handle control = 0;
    NTSTATUS status = client.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    MAROVEL_DRIVE_MOUNT_REQUEST request{};
    request.Size = name ? MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE : MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    request.DriveLetter = letter;
    std::u16string path = NtPathOf(image);
    std::memcpy(request.ImagePath, path.data(), path.size() * sizeof(char16_t));
    if (encrypted) {
        request.Encryption.Encrypted = 1;
        for (int i = 0; i < 16; i++) {
            request.Encryption.AesKey[i] = static_cast<UCHAR>(0x30 + i);
            request.Encryption.IvSeed[i] = static_cast<UCHAR>(0x90 + i);
        }
    }
    if (name) {
        std::memcpy(request.Name, name, std::char_traits<char16_t>::length(name) * sizeof(char16_t));
    }
    ULONG_PTR information = 0;
    status = client.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request), nullptr, 0,
                                    &information);
    client.Close(control);
    return status;
}

NTSTATUS UnmountDrive(backend::Backend& client, char16_t letter)
{
    backend::Handle control = 0;
    NTSTATUS status = client.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    MAROVEL_DRIVE_UNMOUNT_REQUEST request{};
    request.Size = sizeof(request);
    request.DriveLetter = letter;
    ULONG_PTR information = 0;
    status = client.DeviceIoControl(control, IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request), nullptr, 0,
                                    &information);
    client.Close(control);
    return status;
}

void FillBlock(uint8_t* out, uint32_t stamp, uint32_t block)
{
    for (size_t i = 0; i < kBlock; i += 8) {
        uint32_t words[2] = {stamp, block * 4096u + static_cast<uint32_t>(i)};
        std::memcpy(out + i, words, 8);
    }
}

// One client process: works until `deadline`, reporting every 64
// operations and at the end. Never returns.
[[noreturn]] void RunClient(const std::string& socket, const DiskPlan& disk, const ClientPlan& plan,
                            const std::string& cyclerImage, Clock::time_point deadline, unsigned seed, int out)
{
    if (plan.uid != 0 && (setgid(plan.uid) != 0 || setuid(plan.uid) != 0)) {
        _exit(3);
    }
    std::mt19937 random(seed);
    Report report;
    auto fail = [&](const std::string& what) {
        if (report.errors++ == 0) {
            std::snprintf(report.firstError, sizeof(report.firstError), "%s", what.c_str());
        }
    };
    auto flush = [&] {
        if (write(out, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            _exit(4);
        }
        report.latencyCount = 0;
    };
    auto timed = [&](int kind, auto&& operation) {
        Clock::time_point start = Clock::now();
        operation();
        uint32_t micros = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        report.latencies[report.latencyCount++] = micros;
        report.slowest[kind] = std::max(report.slowest[kind], micros);
        report.operations++;
        if (report.latencyCount == 64) {
            flush();
        }
    };
    try {
        backend::DaemonBackend client(socket);
        std::vector<uint32_t> stamps(kRangeBlocks, 0);
        std::vector<uint8_t> data(8 * kBlock), read(8 * kBlock);
        ULONG_PTR information = 0;
        if (plan.mountCycler) {
            char16_t letter = plan.uid == 0 ? u'Q' : u'R';
            while (Clock::now() < deadline) {
                timed(4, [&] {
                    NTSTATUS status = MountDrive(client, letter, cyclerImage, random() % 2 == 0);
                    if (!NT_SUCCESS(status)) {
                        fail("cycler mount: " + std::to_string(status));
                        return;
                    }
                    report.mounts++;
                    backend::Handle handle = 0;
                    std::u16string path = u"\\\\.\\" + std::u16string(1, letter) + u":";
                    if (!NT_SUCCESS(client.Open(path, GENERIC_READ | GENERIC_WRITE, &handle))) {
                        fail("cycler open");
                    } else {
                        uint32_t stamp = static_cast<uint32_t>(random());
                        for (uint32_t b = 0; b < 8; b++) {
                            FillBlock(data.data() + b * kBlock, stamp, b);
                        }
                        if (!NT_SUCCESS(client.Write(handle, 0, data.data(), 8 * kBlock, &information)) ||
                            !NT_SUCCESS(client.Read(handle, 0, read.data(), 8 * kBlock, &information))) {
                            fail("cycler transfer");
                        } else if (read != data) {
                            report.mismatches++;
                        }
                        client.Close(handle);
                    }
                    NTSTATUS unmounted = UnmountDrive(client, letter);
                    if (!NT_SUCCESS(unmounted)) {
                        fail("cycler unmount: " + std::to_string(unmounted));
                    }
                });
            }
            flush();
            _exit(0);
        }

        const uint64_t base = uint64_t{plan.range} * kRangeBlocks * kBlock;
        backend::Handle handle = 0;
        ACCESS_MASK access = disk.writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
        if (!NT_SUCCESS(client.Open(disk.device, access, &handle))) {
            fail("open " + disk.name);
            flush();
            _exit(0);
        }
        if (disk.writable) {
            // A client that replaces a killed one knows nothing of its range:
            // it writes all of it first.
            uint32_t stamp = seed;
            for (uint32_t b = 0; b < kRangeBlocks; b += 8) {
                for (uint32_t i = 0; i < 8; i++) {
                    FillBlock(data.data() + i * kBlock, stamp, b + i);
                    stamps[b + i] = stamp;
                }
                if (!NT_SUCCESS(client.Write(handle, base + b * kBlock, data.data(), 8 * kBlock, &information))) {
                    fail("initial write of " + disk.name);
                }
            }
        }
        Clock::time_point nextBusy = Clock::now();
        while (Clock::now() < deadline) {
            unsigned choice = random() % 100;
            uint32_t first = random() % (kRangeBlocks - 8);
            uint32_t count = 1 + random() % 8;
            if (choice < 40 && disk.writable) {
                timed(0, [&] {
                    uint32_t stamp = static_cast<uint32_t>(random()) | 1;
                    for (uint32_t i = 0; i < count; i++) {
                        FillBlock(data.data() + i * kBlock, stamp, first + i);
                    }
                    NTSTATUS status = client.Write(handle, base + first * kBlock, data.data(), count * kBlock,
                                                   &information);
                    if (!NT_SUCCESS(status)) {
                        fail("write " + disk.name + ": " + std::to_string(status));
                        return;
                    }
                    for (uint32_t i = 0; i < count; i++) {
                        stamps[first + i] = stamp;
                    }
                });
            } else if (choice < 85) {
                timed(1, [&] {
                    NTSTATUS status = client.Read(handle, base + first * kBlock, read.data(), count * kBlock,
                                                  &information);
                    if (!NT_SUCCESS(status)) {
                        fail("read " + disk.name + ": " + std::to_string(status));
                        return;
                    }
                    for (uint32_t i = 0; i < count && disk.writable; i++) {
                        FillBlock(data.data(), stamps[first + i], first + i);
                        if (std::memcmp(read.data() + i * kBlock, data.data(), kBlock) != 0) {
                            report.mismatches++;
                        }
                    }
                });
            } else if (choice < 97) {
                timed(2, [&] {
                    backend::Handle second = 0;
                    if (!NT_SUCCESS(client.Open(disk.device, GENERIC_READ, &second))) {
                        fail("second open of " + disk.name);
                        return;
                    }
                    client.Close(second);
                });
            } else if (disk.ownerUid == plan.uid && disk.device.size() == 6 && Clock::now() >= nextBusy) {
                // A busy unmount of the client's own drive-letter disk: its
                // handle holds the volume, so the driver must refuse. At most
                // one a second per client (every four under a sanitizer, which
                // slows each attempt): each holds the control device's one
                // queue for the driver's 200 lock attempts.
                nextBusy = Clock::now() + std::chrono::seconds(kSanitizer != nullptr ? 4 : 1);
                timed(3, [&] {
                    NTSTATUS status = UnmountDrive(client, disk.device[4]);
                    if (NT_SUCCESS(status)) {
                        fail("a busy unmount of " + disk.name + " succeeded");
                    } else {
                        report.busyRefusals++;
                    }
                });
            }
        }
        client.Close(handle);
    } catch (const std::exception& error) {
        fail(std::string("transport: ") + error.what());
    }
    flush();
    _exit(0);
}

uint64_t DaemonResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

TEST(SoakConcurrency, ClientsOfTwoUsersOnManyDisksLoseNothingAndStayQuick)
{
    unsigned seconds = 60;
    if (kSanitizer != nullptr && std::string(kSanitizer) == "address") {
        GTEST_SKIP() << "the soak runs in the plain build and, shorter, under the thread sanitizer; this build has "
                        "the address sanitizer";
    }
    if (kSanitizer != nullptr) {
        seconds = 15;
    }
    if (const char* text = std::getenv("MAROVEL_SOAK_SECONDS"); text != nullptr && *text != 0) {
        seconds = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    }
    const bool twoUsers = geteuid() == 0;
    if (!twoUsers) {
        std::printf("soak: not root, so the ordinary user's clients and disk are left out (they need setuid)\n");
    }
    const uint32_t user = 65534;

    char pattern[] = "/tmp/marovel-soak-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    chmod(folder.c_str(), 0755);
    auto image = [&](const std::string& name, uint32_t owner) {
        std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary).write(std::string(kDiskBytes, '\0').data(), kDiskBytes);
        if (owner != 0) {
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        }
    };
    image("plain.img", 0);
    image("encrypted.img", 0);
    image("volume.img", 0);
    image("cycle-root.img", 0);
    if (twoUsers) {
        image("user.img", user);
        image("cycle-user.img", user);
    }
    {
        std::ofstream(folder + "/volume.img", std::ios::binary | std::ios::in | std::ios::out) << "soak volume";
    }

    auto daemon = std::make_unique<Daemon>(folder);
    std::vector<DiskPlan> disks;
    {
        backend::DaemonBackend admin(daemon->socket());
        ASSERT_NT_SUCCESS(MountDrive(admin, u'S', folder + "/plain.img", false));
        ASSERT_NT_SUCCESS(MountDrive(admin, u'T', folder + "/encrypted.img", true));
        disks.push_back({"S: (plain)", u"\\\\.\\S:", true, 0});
        disks.push_back({"T: (encrypted)", u"\\\\.\\T:", true, 0});
        // A named read-only volume.
        backend::Handle control = 0;
        ASSERT_NT_SUCCESS(admin.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
        union {
            MAROVEL_VOLUME_MOUNT_REQUEST request;
            WCHAR text[MAROVEL_PATH_CHARS];
        } volume{};
        volume.request.Size = MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE;
        std::u16string path = NtPathOf(folder + "/volume.img");
        std::memcpy(volume.request.ImagePath, path.data(), path.size() * sizeof(char16_t));
        std::memcpy(volume.request.Name, u"soak", 4 * sizeof(char16_t));
        ULONG_PTR information = 0;
        ASSERT_NT_SUCCESS(admin.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_VOLUME, &volume, sizeof(volume.request),
                                                &volume, sizeof(volume), &information));
        disks.push_back({"the soak volume", u"\\??\\MarovelDisk_soak", false, 0});
    }
    std::vector<ClientPlan> plans = {
        {0, 0, 0, false}, {0, 1, 0, false}, {1, 0, 0, false}, {1, 1, 0, false}, {2, 0, 0, false}, {0, 0, 0, true},
    };
    if (twoUsers) {
        // The ordinary user's own letter, mounted by a process of that user.
        pid_t mounter = fork();
        if (mounter == 0) {
            if (setgid(user) != 0 || setuid(user) != 0)
                _exit(3);
            try {
                backend::DaemonBackend own(daemon->socket());
                _exit(NT_SUCCESS(MountDrive(own, u'U', folder + "/user.img", true)) ? 0 : 1);
            } catch (...) {
                _exit(2);
            }
        }
        int status = 0;
        waitpid(mounter, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the ordinary user's mount failed";
        disks.push_back({"U: (the user's own, encrypted)", u"\\\\.\\U:", true, user});
        plans.push_back({3, 0, user, false});
        plans.push_back({3, 1, user, false});
        plans.push_back({1, 2, 0, false});
        plans.push_back({0, 0, user, true});
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(seconds);
    struct Running {
        pid_t pid = -1;
        int pipe = -1;
    };
    std::vector<Running> running(plans.size());
    unsigned seed = 1;
    auto launch = [&](size_t slot) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const ClientPlan& plan = plans[slot];
        std::string cycler = folder + (plan.uid == 0 ? "/cycle-root.img" : "/cycle-user.img");
        unsigned clientSeed = seed++;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            RunClient(daemon->socket(), disks[plan.disk], plan, cycler, deadline, clientSeed, fds[1]);
        }
        close(fds[1]);
        running[slot] = {pid, fds[0]};
    };
    for (size_t slot = 0; slot < plans.size(); slot++) {
        launch(slot);
    }

    Report total;
    std::vector<uint32_t> latencies;
    std::string firstError;
    std::vector<std::pair<unsigned, uint64_t>> memory;  // seconds since start, KiB
    unsigned kills = 0;
    auto absorb = [&](const Report& report) {
        total.operations += report.operations;
        total.errors += report.errors;
        total.mismatches += report.mismatches;
        total.busyRefusals += report.busyRefusals;
        total.mounts += report.mounts;
        for (int kind = 0; kind < 5; kind++) {
            total.slowest[kind] = std::max(total.slowest[kind], report.slowest[kind]);
        }
        latencies.insert(latencies.end(), report.latencies, report.latencies + report.latencyCount);
        if (firstError.empty() && report.firstError[0] != 0) {
            firstError = report.firstError;
        }
    };
    // Counts are cumulative per client: keep each client's last report.
    std::vector<Report> last(plans.size());
    // Reads what the client has sent; false once it has ended (or, when
    // asked to wait, sent nothing for that long).
    auto drain = [&](size_t slot, int timeoutMs) {
        pollfd watched{running[slot].pipe, POLLIN, 0};
        for (;;) {
            int ready = poll(&watched, 1, timeoutMs);
            if (ready != 1) {
                return ready == 0 && timeoutMs == 0;
            }
            Report report;
            if (read(running[slot].pipe, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
                return false;  // the client has ended
            }
            latencies.insert(latencies.end(), report.latencies, report.latencies + report.latencyCount);
            report.latencyCount = 0;
            last[slot] = report;
        }
    };
    auto retire = [&](size_t slot) {
        absorb(last[slot]);
        last[slot] = Report{};
        close(running[slot].pipe);
        waitpid(running[slot].pid, nullptr, 0);
    };
    unsigned nextSample = 0, nextKill = 5;
    size_t victim = 0;
    while (Clock::now() < deadline) {
        for (size_t slot = 0; slot < plans.size(); slot++) {
            drain(slot, 0);
        }
        unsigned elapsed = static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        if (elapsed >= nextSample) {
            memory.push_back({elapsed, DaemonResidentKiB(daemon->pid())});
            nextSample = elapsed + std::max(1u, seconds / 12);
        }
        if (elapsed >= nextKill && elapsed + 3 < seconds) {
            // A client killed in the middle of whatever it is doing; the
            // daemon closes its handles, and a new client takes its place.
            // The mount cyclers are spared: one killed between its mount and
            // its unmount leaves its disk mounted, by design.
            size_t slot = victim++ % plans.size();
            while (plans[slot].mountCycler) {
                slot = victim++ % plans.size();
            }
            kill(running[slot].pid, SIGKILL);
            drain(slot, 0);
            retire(slot);
            kills++;
            launch(slot);
            nextKill = elapsed + 5;
        }
        poll(nullptr, 0, 100);  // the sampling cadence; nothing waits on it
    }
    for (size_t slot = 0; slot < plans.size(); slot++) {
        while (drain(slot, 5000)) {
        }
        retire(slot);
    }
    memory.push_back({seconds, DaemonResidentKiB(daemon->pid())});

    {
        backend::DaemonBackend admin(daemon->socket());
        EXPECT_NT_SUCCESS(UnmountDrive(admin, u'S'));
        EXPECT_NT_SUCCESS(UnmountDrive(admin, u'T'));
    }
    std::string log;
    int exitCode = daemon->Terminate(&log);

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))] / 1000.0;
    };
    double maxMs = latencies.empty() ? 0.0 : latencies.back() / 1000.0;
    std::string slowestText;
    for (int kind = 0; kind < 5; kind++) {
        char text[64];
        std::snprintf(text, sizeof(text), "%s %.1f ms", kKinds[kind], total.slowest[kind] / 1000.0);
        slowestText += (kind ? ", " : "") + std::string(text);
    }
    std::string memoryText;
    for (const auto& [at, kib] : memory) {
        memoryText += " " + std::to_string(at) + "s:" + std::to_string(kib / 1024) + "MiB";
    }
    std::printf(
        "soak: %u s, %zu clients (%s), %zu disks, %u operations, %u errors, %u mismatches, %u busy "
        "unmounts refused, %u mount cycles, %u clients killed; latency p50 %.2f ms, p99 %.2f ms, max "
        "%.2f ms (slowest by kind: %s); daemon memory%s\n",
        seconds, plans.size(), twoUsers ? "two users" : "one user", disks.size(), total.operations, total.errors,
        total.mismatches, total.busyRefusals, total.mounts, kills, percentile(0.5), percentile(0.99), maxMs,
        slowestText.c_str(), memoryText.c_str());
    EXPECT_EQ(total.errors, 0u) << "first: " << firstError;
    EXPECT_EQ(total.mismatches, 0u);
    EXPECT_GT(total.operations, 100u);
    EXPECT_GT(total.busyRefusals, 0u);
    EXPECT_GT(total.mounts, 0u);
    // The thread sanitizer slows every instruction several times over; there
    // the run looks for races, and the bound grows with the slowdown.
    double limitMs = kLatencyLimitSeconds * 1000 * (kSanitizer != nullptr ? 3 : 1);
    EXPECT_LE(maxMs, limitMs) << "an operation took longer than the limit";
    // After the first samples the daemon's memory stays within a bound: its
    // pool and buffers are reused, not grown per operation.
    ASSERT_GE(memory.size(), 2u);
    uint64_t settled = memory[std::min<size_t>(1, memory.size() - 1)].second;
    EXPECT_LE(memory.back().second, settled + 64 * 1024) << "the daemon grew by more than 64 MiB:" << memoryText;
    EXPECT_EQ(exitCode, 0) << "the daemon's exit (it fails when the host holds anything at the end):\n" << log;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace marovel::test
