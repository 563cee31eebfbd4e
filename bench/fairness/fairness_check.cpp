// marovel_fairness_check: one ordinary user attacks a root daemon at full
// speed, one attack at a time, while another ordinary user runs version,
// mount, list and unmount; each of the bystander's commands is timed and
// must answer within 2 s. Prints a table, the daemon's memory around the
// handle attack, and exits 1 when any command took longer or failed.
//
//     sudo build/bench/fairness/marovel_fairness_check [--marovel PATH] [--only NAME]
//
// Runs as root: the daemon serves every user, and the attacker's
// connections come from this process with the attacker's credentials (the
// kernel records a socket's peer at connect(), from the connecting
// thread's credentials, which a raw system call changes for that thread
// alone). The attacker is uid 1001 and the bystander uid 1002 (accounts
// dev and dev2 on the development machine; any uids work). Give --marovel
// an older build to see the figures before a change.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/backend/daemon_backend.h"
#include "cli/commands/control_channel.h"
#include "control/marovel_public.h"
#include "io.h"
#include "tests/support/daemon_start.h"

namespace {

using marovel::backend::DaemonBackend;
using marovel::backend::Handle;
using Clock = std::chrono::steady_clock;

constexpr uid_t kAttacker = 1001;
constexpr uid_t kBystander = 1002;
constexpr double kBoundSeconds = 2.0;
// A command still running after this is reported as such and killed.
constexpr int kGiveUpSeconds = 90;
// How long an attack runs before the bystander starts.
constexpr auto kRampUp = std::chrono::seconds(1);

struct Setting {
    std::string marovel;
    std::string folder;
    std::string socket;
    pid_t daemon = -1;
};

// This thread becomes `uid` (its gid and only group the same number).
bool BecomeForThisThread(uid_t uid)
{
    gid_t groups[1] = {static_cast<gid_t>(uid)};
    return syscall(SYS_setgroups, 1, groups) == 0 && syscall(SYS_setresgid, -1, uid, -1) == 0 &&
           syscall(SYS_setresuid, -1, uid, -1) == 0;
}

// Runs marovel ARGS as `uid` (0: root) and returns the wall seconds, or a
// negative number when it failed (-seconds) or ran past kGiveUpSeconds.
double TimeCommand(const Setting& setting, uid_t uid, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {setting.marovel});
    arguments.push_back("--socket");
    arguments.push_back(setting.socket);
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (uid != 0) {
            gid_t groups[1] = {static_cast<gid_t>(uid)};
            if (setgroups(1, groups) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
                _exit(127);
            }
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (done == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -seconds;
        }
        if (seconds > kGiveUpSeconds) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -seconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Run(const Setting& setting, uid_t uid, std::vector<std::string> arguments)
{
    (void)TimeCommand(setting, uid, std::move(arguments));
}

long DaemonRssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::u16string ObjectPathOf(const std::string& hostPath)
{
    std::u16string path = u"\\??\\C:";
    for (char c : hostPath) {
        path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    }
    return path;
}

NTSTATUS MountReadOnly(DaemonBackend& client, Handle control, const std::u16string& image, char16_t letter)
{
    ULONG_PTR information = 0;
    if (letter != 0) {
        auto request = std::make_unique<MAROVEL_DRIVE_MOUNT_REQUEST>();
        std::memset(request.get(), 0, sizeof(*request));
        request->Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
        request->DriveLetter = letter;
        request->MountFlags = MAROVEL_MOUNT_READ_ONLY;
        std::memcpy(request->ImagePath, image.data(), image.size() * sizeof(char16_t));
        return client.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, request.get(), sizeof(*request), nullptr, 0,
                                      &information);
    }
    auto request = std::make_unique<MAROVEL_VOLUME_MOUNT_REQUEST>();
    std::memset(request.get(), 0, sizeof(*request));
    request->Size = MAROVEL_VOLUME_MOUNT_BASE_SIZE;
    std::memcpy(request->ImagePath, image.data(), image.size() * sizeof(char16_t));
    char16_t name[MAROVEL_PATH_CHARS] = {};
    return client.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_VOLUME, request.get(), sizeof(*request), name,
                                  sizeof(name), &information);
}

// One attacker connection's work until `stop`: runs on its own thread as the
// attacker, with a connection made there (refusals end nothing: it tries
// again, as an attacker would).
using Work = std::function<void(const Setting&, const std::atomic<bool>& stop)>;

struct Attack {
    const char* name;
    const char* what;
    uid_t firstUid;   // the attacker's uid, or the first of several
    int uids;         // how many uids attack together
    int connections;  // per uid
    uid_t bystander;
    bool firstHoldsE;  // the first connection holds the attacker's disk E: open
    Work work;
    std::function<void(const Setting&)> prepare;  // before the attack (as root), may be empty
};

std::unique_ptr<DaemonBackend> Connect(const Setting& setting)
{
    try {
        return std::make_unique<DaemonBackend>(setting.socket);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Opens the control device on a fresh connection, or gives nothing.
struct ControlConnection {
    std::unique_ptr<DaemonBackend> client;
    Handle control = 0;
};
ControlConnection OpenControl(const Setting& setting)
{
    ControlConnection made;
    made.client = Connect(setting);
    if (made.client && !NT_SUCCESS(made.client->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &made.control))) {
        made.client.reset();
    }
    return made;
}

void UnmountHeld(const Setting& setting, const std::atomic<bool>& stop)
{
    ControlConnection c = OpenControl(setting);
    while (!stop) {
        if (!c.client) {
            c = OpenControl(setting);
            continue;
        }
        try {
            (void)marovel::commands::SendUnmountDrive(*c.client, c.control, u'E');
        } catch (const std::exception&) {
            c.client.reset();
        }
    }
}

// Holds E: open until `stop`; `held` says when it does (or that it could
// not: then the attack would unmount a disk nobody holds).
void HoldE(const Setting& setting, const std::atomic<bool>& stop, std::atomic<int>& held)
{
    std::unique_ptr<DaemonBackend> holder = Connect(setting);
    Handle handle = 0;
    if (!holder || !NT_SUCCESS(holder->Open(u"\\\\.\\E:", GENERIC_READ, &handle))) {
        held = -1;
        return;
    }
    held = 1;
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void MountMany(const Setting& setting, const std::atomic<bool>& stop, bool letters)
{
    const std::u16string image = ObjectPathOf(setting.folder + "/attacker.img");
    ControlConnection c = OpenControl(setting);
    int next = 0;
    while (!stop && c.client) {
        // Letters F to Z, the bystander's Q among them: without a bound on
        // one user's letters, the attacker takes it.
        char16_t letter = 0;
        if (letters) {
            letter = static_cast<char16_t>(u'F' + next++ % 21);
        }
        try {
            (void)MountReadOnly(*c.client, c.control, image, letter);
        } catch (const std::exception&) {
            break;
        }
    }
}

void HoldHandles(const Setting& setting, const std::atomic<bool>& stop)
{
    std::unique_ptr<DaemonBackend> client = Connect(setting);
    while (!stop && client) {
        Handle handle = 0;
        try {
            (void)client->Open(u"\\\\.\\Marovel", GENERIC_READ, &handle);
        } catch (const std::exception&) {
            break;
        }
    }
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void HoldSlots(const Setting& setting, const std::atomic<bool>& stop)
{
    std::unique_ptr<DaemonBackend> held;
    while (!stop) {
        if (!held) {
            held = Connect(setting);
            if (held) {
                Handle handle = 0;  // a handle keeps the connection past the idle time-out
                (void)held->Open(u"\\\\.\\Marovel", GENERIC_READ, &handle);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

int RawConnect(const Setting& setting)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, setting.socket.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Trickle(const Setting& setting, const std::atomic<bool>& stop)
{
    int fd = -1;
    while (!stop) {
        if (fd < 0) {
            fd = RawConnect(setting);
            continue;
        }
        const uint8_t byte = 0x10;
        if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            close(fd);
            fd = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (fd >= 0) {
        close(fd);
    }
}

void Flood(const Setting& setting, const std::atomic<bool>& stop)
{
    while (!stop) {
        int fd = RawConnect(setting);
        if (fd >= 0) {
            close(fd);
        }
    }
}

void MountE(const Setting& setting)
{
    Run(setting, kAttacker, {"mount", setting.folder + "/attacker.img", "--drive", "E"});
}

const std::vector<Attack>& Attacks()
{
    static const std::vector<Attack> attacks = {
        {"unmount", "raw unmount of a held disk, 15 connections", kAttacker, 1, 16, kBystander, true, UnmountHeld,
         MountE},
        {"mounts", "read-only volume mounts, 15 connections", kAttacker, 1, 15, kBystander, false,
         [](const Setting& s, const std::atomic<bool>& stop) { MountMany(s, stop, false); }, nullptr},
        {"letters", "read-only drive-letter mounts, 15 connections", kAttacker, 1, 15, kBystander, false,
         [](const Setting& s, const std::atomic<bool>& stop) { MountMany(s, stop, true); }, nullptr},
        {"handles", "control handles, 16 connections", kAttacker, 1, 16, kBystander, false, HoldHandles, nullptr},
        {"handles-2", "the same again: the memory is reused, not grown", kAttacker, 1, 16, kBystander, false,
         HoldHandles, nullptr},
        {"slots", "every connection one user may have, kept", kAttacker, 1, 20, kBystander, false, HoldSlots, nullptr},
        {"slots-8-uids", "eight uids filling every connection; root is the bystander", 4000, 8, 17, 0, false, HoldSlots,
         nullptr},
        {"trickle", "frames trickled a byte at a time, 16 connections", kAttacker, 1, 16, kBystander, false, Trickle,
         nullptr},
        {"flood", "connect and close at full speed, 16 threads", kAttacker, 1, 16, kBystander, false, Flood, nullptr},
    };
    return attacks;
}

struct Figures {
    double seconds[4];
    long rssBefore = 0;
    long rssDuring = 0;
    long rssAfter = 0;
};

Figures RunAttack(const Setting& setting, const Attack& attack)
{
    Figures figures{};
    if (attack.prepare) {
        attack.prepare(setting);
    }
    figures.rssBefore = DaemonRssKiB(setting.daemon);
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    if (attack.firstHoldsE) {
        // The disk is held before the first unmount is sent.
        threads.emplace_back([&] {
            if (BecomeForThisThread(attack.firstUid)) {
                HoldE(setting, stop, held);
            } else {
                held = -1;
            }
        });
        while (held == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (held < 0) {
            std::fprintf(stderr, "marovel_fairness_check: the attacker could not hold its disk open\n");
        }
    }
    for (int u = 0; u < attack.uids; ++u) {
        const uid_t uid = attack.firstUid + static_cast<uid_t>(u);
        for (int i = attack.firstHoldsE && u == 0 ? 1 : 0; i < attack.connections; ++i) {
            threads.emplace_back([&, uid] {
                if (BecomeForThisThread(uid)) {
                    attack.work(setting, stop);
                }
            });
        }
    }
    std::this_thread::sleep_for(kRampUp);
    const std::vector<std::vector<std::string>> round = {{"version"},
                                                         {"mount", setting.folder + "/bystander.img", "--drive", "Q"},
                                                         {"list"},
                                                         {"unmount", "Q:"}};
    for (size_t i = 0; i < round.size(); ++i) {
        figures.seconds[i] = TimeCommand(setting, attack.bystander, round[i]);
    }
    figures.rssDuring = DaemonRssKiB(setting.daemon);
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // What the attacker left goes (an administrator unmounts every disk).
    Run(setting, 0, {"unmount", "--all"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    figures.rssAfter = DaemonRssKiB(setting.daemon);
    return figures;
}

std::string Cell(double seconds)
{
    char text[32];
    if (seconds < 0) {
        std::snprintf(text, sizeof(text), "FAIL %.2f", -seconds);
    } else {
        std::snprintf(text, sizeof(text), "%.3f", seconds);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Setting setting;
    setting.marovel = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "cli" /
                       "marovel")
                          .string();
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--marovel" && i + 1 < argc) {
            setting.marovel = argv[++i];
        } else if (argument == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--marovel PATH] [--only NAME]\n", argv[0]);
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "marovel_fairness_check: needs root (it runs the daemon for every user, and the "
                     "attacker's and the bystander's commands as their uids)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/marovel-fairness-XXXXXX";
    if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0) {
        std::perror("mkdtemp");
        return 1;
    }
    setting.folder = folder;
    setting.socket = setting.folder + "/daemon.sock";
    for (auto [name, uid] : {std::pair{"attacker.img", kAttacker}, std::pair{"bystander.img", kBystander}}) {
        const std::string path = setting.folder + "/" + name;
        Run(setting, 0, {"image", "create", path, "--size", "1M"});
        if (chown(path.c_str(), uid, uid) != 0) {
            std::perror("chown");
            return 1;
        }
    }
    // Real time: the driver's unmount attempts take their real 20 s.
    setting.daemon = marovel::daemon_start::StartDaemon({setting.marovel, "daemon", "--socket", setting.socket},
                                                        setting.folder + "/daemon.log");

    std::printf(
        "Each attack runs at full speed as uid %u; the bystander (uid %u, root where said) runs each command "
        "once; seconds, bound %.0f s.\n\n",
        kAttacker, kBystander, kBoundSeconds);
    std::printf("%-13s %-10s %-10s %-10s %-10s %s\n", "attack", "version", "mount", "list", "unmount", "what");
    bool allWithin = true;
    for (const Attack& attack : Attacks()) {
        if (!only.empty() && only != attack.name) {
            continue;
        }
        Figures figures = RunAttack(setting, attack);
        std::printf("%-13s", attack.name);
        for (double seconds : figures.seconds) {
            std::printf(" %-10s", Cell(seconds).c_str());
            allWithin = allWithin && seconds >= 0 && seconds <= kBoundSeconds;
        }
        std::printf(" %s\n", attack.what);
        if (std::string(attack.name).rfind("handles", 0) == 0) {
            std::printf("%-13s daemon RSS: %ld KiB before, %ld KiB during, %ld KiB after the attacker left\n", "",
                        figures.rssBefore, figures.rssDuring, figures.rssAfter);
        }
        std::fflush(stdout);
    }
    marovel::daemon_start::StopDaemon(setting.daemon, SIGTERM);
    std::filesystem::remove_all(setting.folder);
    std::printf("\n%s\n", allWithin ? "every command answered within the bound"
                                    : "some command took longer than the bound or failed");
    return allWithin ? 0 : 1;
}
