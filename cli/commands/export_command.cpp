// marovel export TARGET [--unix PATH | --port N [--bind ADDR]] [--read-only]
//                       [--tls-certificates DIR] [--allow-anyone] [--force]
//
// Serves a mounted disk over NBD: runs nbdkit in the foreground with the
// Marovel plugin, which is a client of the daemon acting as the user who
// runs the export, prints the NBD URI and the commands that use it, and ends
// the export on Ctrl-C or SIGTERM: at once when no NBD client is connected,
// else at a second within 5 s (or the first with --force); then the disk is
// flushed. It ends by itself when the daemon stops. By default the export listens on a Unix
// socket only the user can connect to (made while the umask is 077, in a
// folder only the user can enter); TCP is used only when asked for, bound to
// loopback unless --bind says otherwise. NBD has no authentication of its
// own, so a TCP export admits only clients that prove a secret through
// nbdkit's TLS: a TLS-PSK key made for this export alone, or with
// --tls-certificates a client certificate signed by the folder's CA.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cli/backend/daemon_backend.h"
#include "cli/commands/commands.h"
#include "cli/commands/disk_target.h"
#include "cli/commands/disk_view.h"
#include "cli/ui/command_log.h"
#include "cli/ui/log_escape.h"
#include "cli/export/export_clients.h"
#include "cli/export/nbdkit_plugin.h"
#include "cli/ui/size_text.h"
#include "cli/ui/status_advice.h"
#include "disk_ioctl.h"
#include "host/client/text.h"

namespace marovel::commands {
namespace {

// How long a stopping export waits for its clients to let go.
constexpr std::chrono::seconds kGrace{5};
// How often the export asks whether the daemon still serves its disk.
constexpr std::chrono::seconds kDaemonCheck{1};

// A file name part for the target: E for E:, MarovelDisk_data for
// \??\MarovelDisk_data\ or \Device\MarovelDisk_data.
std::string SocketNameOf(const DiskTarget& target)
{
    if (target.driveLetter) {
        return std::string(1, static_cast<char>(target.letter));
    }
    std::string path = host::client::ToUtf8(target.devicePath);
    std::string name;
    for (char c : path.substr(path.find_last_of('\\') + 1)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            name.push_back(c);
        }
    }
    return name.empty() ? "disk" : name;
}

// $XDG_RUNTIME_DIR (the user's own, mode 0700) or a new 0700 folder in /tmp.
std::string DefaultSocketFolder(std::string* madeFolder)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &status) == 0 && status.st_uid == geteuid() &&
        (status.st_mode & 077) == 0) {
        return runtime;
    }
    std::string pattern = "/tmp/marovel-export-" + std::to_string(geteuid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ui::InternalFailure("cannot make a folder for the export's socket: " + std::string(std::strerror(errno)));
    }
    *madeFolder = pattern;
    return pattern;
}

// The TLS-PSK user name in the key file and the client commands.
constexpr const char* kPskUser = "marovel";

bool IsLoopback(const std::string& address)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The export's TLS-PSK key: keys.psk (psktool's "user:hex key" line, mode
// 0600) in a new 0700 folder of its own, the layout qemu's tls-creds-psk
// reads. Removed, folder and all, when the export ends.
class PskKey {
public:
    PskKey(const std::string& privateFolder, const std::string& name)
    {
        std::string pattern = privateFolder + "/marovel-export-" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ui::InternalFailure("cannot make a folder for the export's key: " + std::string(std::strerror(errno)));
        }
        folder_ = pattern;
        file_ = folder_ + "/keys.psk";
        unsigned char key[32];
        if (RAND_bytes(key, sizeof(key)) != 1) {
            ui::InternalFailure("cannot make a random key for the export");
        }
        std::string line = std::string(kPskUser) + ":";
        static const char kHex[] = "0123456789abcdef";
        for (unsigned char byte : key) {
            line.push_back(kHex[byte >> 4]);
            line.push_back(kHex[byte & 15]);
        }
        line.push_back('\n');
        OPENSSL_cleanse(key, sizeof(key));
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        OPENSSL_cleanse(line.data(), line.size());
        if (fd >= 0) {
            close(fd);
        }
        if (!written) {
            ui::InternalFailure("cannot write the export's key file " + file_ + ": " + std::strerror(errno));
        }
    }
    ~PskKey()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PskKey(const PskKey&) = delete;
    PskKey& operator=(const PskKey&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& file() const { return file_; }

private:
    std::string folder_;
    std::string file_;
};

// How clients reach a TCP export and prove who they are.
struct Access {
    std::string host;  // as it goes into a URI and qemu's options
    std::string port;
    const PskKey* psk = nullptr;  // TLS-PSK
    bool certificates = false;    // TLS with client certificates
};

struct DiskFacts {
    uint64_t size = 0;
    bool writable = false;
};

// The disk must open for this user before anything is started: a refusal is
// reported as every other command reports it.
DiskFacts CheckDisk(backend::Backend& client, const DiskTarget& target)
{
    backend::Handle handle = 0;
    NTSTATUS status = client.Open(target.devicePath, GENERIC_READ, &handle);
    if (!NT_SUCCESS(status)) {
        std::string remedy;
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && target.driveLetter) {
            remedy = PrivateLetterAdvice(client.ListMounts(), target.display, "export");
        }
        if (!remedy.empty()) {
            // Another user's private letter, and which device to export instead.
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            remedy = "No disk is mounted as " + target.display + " for you (see 'marovel list').";
        } else if (status == STATUS_ACCESS_DENIED) {
            remedy = "Only the user who mounted a disk and administrators may export it.";
        }
        ui::FailWith("export " + target.display, status, remedy);
    }
    backend::ScopedHandle scoped(client, handle);
    DiskFacts facts;
    status = QueryDiskLength(client, handle, &facts.size);
    if (!NT_SUCCESS(status)) {
        ui::FailWith("ask " + target.display + " for its length", status);
    }
    ULONG_PTR information = 0;
    facts.writable = client.DeviceIoControl(handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &information) ==
                     STATUS_SUCCESS;
    return facts;
}

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

void PrintUsage(const ui::Console& console, const ExportOptions& options, const DiskTarget& target,
                const DiskFacts& facts, const std::string& uri, bool readOnly, const Access& access)
{
    const std::string quoted = Quoted(uri);
    std::ostream& out = console.out;
    out << "Exporting " << target.display << " (" << ui::FormatSize(facts.size) << ", "
        << (readOnly ? "read-only" : "read-write") << ") at\n  " << uri << "\n";
    if (access.psk != nullptr) {
        out << "Clients prove themselves with the TLS-PSK key " << access.psk->file() << " (user " << kPskUser
            << "), which only you can read; it is removed when the export ends. On another machine, copy it "
               "there and put the copy's path in these commands.\n";
    } else if (access.certificates) {
        out << "Clients need a certificate signed by " << options.tlsCertificates
            << "/ca-cert.pem: add ?tls-certificates=THEIR-FOLDER to the URI (qemu: tls-creds-x509).\n";
    }
    out << "Use it with (see the README's \"Use a disk from Linux\"):\n";
    out << "  nbdinfo " << quoted << "\n";
    out << "  nbdcopy " << quoted << " backup.img\n";
    if (access.psk != nullptr) {
        // qemu takes the key through a tls-creds-psk object (the folder
        // holding keys.psk); nbdfuse refuses a key file named in a URI, so
        // it runs nbdkit's nbd plugin as its TLS client.
        const std::string qemuKey = "--object tls-creds-psk,id=tls0,endpoint=client,dir=" + access.psk->folder() +
                                    ",username=" + kPskUser;
        const std::string qemuTarget = "driver=nbd,host=" + access.host + ",port=" + access.port + ",tls-creds=tls0";
        if (!readOnly) {
            out << "  qemu-img convert -n -f qcow2 " << qemuKey << " vm.qcow2 --target-image-opts " << qemuTarget
                << "\n";
        }
        out << "  qemu-img info " << qemuKey << " --image-opts " << qemuTarget << "\n";
        out << "  mkdir -p ~/marovel-nbd && sudo nbdfuse ~/marovel-nbd --command nbdkit -s nbd hostname=" << access.host
            << " port=" << access.port << " tls=require tls-psk=" << access.psk->file() << " tls-username=" << kPskUser
            << " &\n";
        out << "  sudo losetup -b 4096 -f --show ~/marovel-nbd/nbd    # a block device with 4096-byte sectors\n";
    } else {
        if (!readOnly) {
            out << "  qemu-img convert -n -f qcow2 -O raw vm.qcow2 " << quoted << "\n";
        }
        out << "  mkdir -p ~/marovel-nbd && sudo nbdfuse ~/marovel-nbd " << quoted << " &\n";
        out << "  sudo losetup -b 4096 -f --show ~/marovel-nbd/nbd    # a block device with 4096-byte sectors\n";
        if (options.port == 0) {
            out << "  sudo nbd-client -unix " << options.unixPath << " /dev/nbd0 -b 4096    # with the kernel's nbd\n";
        }
    }
    // The same rule holds whatever the transport: the wait counts the
    // clients nbdkit has, TCP ones included.
    out << "Press Ctrl-C to end the export (refused while NBD clients are connected; twice within 5 s ends it "
           "anyway)."
        << std::endl;
}

// What the export's wait for nbdkit watches besides nbdkit itself.
struct ExportWatch {
    std::string display;                // E:, for messages
    std::function<size_t()> clients;    // NBD clients connected now
    std::function<bool()> daemonAlive;  // false once the daemon and its disk are gone
    bool force = false;                 // end at the first signal, clients or not
};

std::string ClientCount(size_t count)
{
    return std::to_string(count) + (count == 1 ? " NBD client is" : " NBD clients are");
}

// Runs nbdkit with SIGINT and SIGTERM blocked in this process and waits for
// nbdkit to end, a signal, or the daemon to go. A signal while clients are
// connected is refused once: ending nbdkit under a mounted file system
// fails its writes and leaves it with I/O errors. A second within kGrace
// (or --force) ends nbdkit, which finishes the requests in flight first.
int RunNbdkit(const ui::Console& console, const std::vector<std::string>& arguments, const std::string& pidFile,
              const std::string& unixSocket, const ExportWatch& watch, const std::function<void()>& onReady,
              bool* daemonGone)
{
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopping, &previous);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ui::InternalFailure("cannot start nbdkit: " + std::string(std::strerror(errno)));
    }
    if (child == 0) {
        // The export's socket is the user's alone; and nbdkit ends with us.
        umask(077);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "marovel: cannot run nbdkit: %s (install the nbdkit package)\n", std::strerror(errno));
        _exit(127);
    }

    using Clock = std::chrono::steady_clock;
    bool ready = false;
    bool stopRequested = false;
    bool killed = false;
    auto stopAsked = Clock::now();
    std::optional<Clock::time_point> refusedAt;
    auto lastDaemonCheck = Clock::now();
    int waitStatus = 0;
    auto stop = [&] {
        stopRequested = true;
        stopAsked = Clock::now();
        kill(child, SIGTERM);
    };
    for (;;) {
        pid_t ended = waitpid(child, &waitStatus, WNOHANG);
        if (ended == child) {
            break;
        }
        if (!ready && access(pidFile.c_str(), F_OK) == 0) {
            // nbdkit writes its pid file once it accepts connections.
            ready = true;
            onReady();
        }
        timespec tick{0, 20 * 1000 * 1000};
        int signal = sigtimedwait(&stopping, nullptr, &tick);
        if (signal > 0 && !stopRequested) {
            // A client that has just gone is still counted until nbdkit
            // closes its end: give nbdkit a moment to see it.
            size_t clients = watch.clients();
            for (int look = 0; clients > 0 && look < 15; ++look) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                clients = watch.clients();
            }
            const bool again = refusedAt && Clock::now() - *refusedAt <= kGrace;
            if (clients == 0 || again || watch.force) {
                if (clients > 0) {
                    console.Note("ending the export with " + ClientCount(clients) + " still connected");
                }
                stop();
            } else {
                refusedAt = Clock::now();
                console.Note(ClientCount(clients) + " still connected to the export of " + watch.display +
                             "; the export goes on.\n  Unmount what uses it first (the file system on its loop "
                             "device, then nbdfuse or nbd-client -d), then press Ctrl-C again; or press Ctrl-C "
                             "again within 5 s to end it anyway (what those clients have not written is lost).");
            }
        } else if (signal > 0 || (stopRequested && !killed && Clock::now() - stopAsked > kGrace)) {
            // nbdkit finishes the requests in flight, but a client that
            // stays connected would keep it waiting: a further signal, or
            // the grace period, ends it.
            killed = true;
            kill(child, SIGKILL);
        } else if (ready && !stopRequested && Clock::now() - lastDaemonCheck >= kDaemonCheck) {
            lastDaemonCheck = Clock::now();
            if (!watch.daemonAlive()) {
                // One line here instead of one failed request after another
                // in nbdkit's log.
                *daemonGone = true;
                console.Note("the daemon has stopped and " + watch.display + " went with it; the export has ended");
                stop();
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (ready && !unixSocket.empty()) {
        // nbdkit made it and leaves it behind; a socket that was there
        // before would have kept nbdkit from starting.
        unlink(unixSocket.c_str());
    }
    if (*daemonGone) {
        return ui::kExitUnreachable;
    }
    if (stopRequested) {
        return ui::kExitSuccess;
    }
    if (!ready) {
        ui::InternalFailure("the export did not start: nbdkit " +
                            (WIFEXITED(waitStatus) ? "exited with status " + std::to_string(WEXITSTATUS(waitStatus))
                                                   : "was killed by signal " + std::to_string(WTERMSIG(waitStatus))) +
                            " (its message is above)");
    }
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        return ui::kExitSuccess;
    }
    ui::InternalFailure("nbdkit ended the export: " + (WIFEXITED(waitStatus)
                                                           ? "status " + std::to_string(WEXITSTATUS(waitStatus))
                                                           : "signal " + std::to_string(WTERMSIG(waitStatus))));
}

// Whether the daemon still serves the disk: a lost connection is tried once
// more on a new one (the daemon closes idle connections), and the disk must
// still be listed there. The listing also keeps the connection from idling.
bool DaemonStillServes(std::unique_ptr<backend::Backend>& connection, const std::string& socket,
                       const DiskTarget& target)
{
    const std::string mountPoint = host::client::ToUtf8(target.mountPoint);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (!connection) {
                connection = std::make_unique<backend::DaemonBackend>(socket);
            }
            if (mountPoint.empty()) {
                connection->ListMounts();
                return true;
            }
            for (const protocol::MountRecord& mount : connection->ListMounts()) {
                if (mount.mountPoint == mountPoint) {
                    return true;
                }
            }
            return false;
        } catch (const backend::TransportError&) {
            connection.reset();
        }
    }
    return false;
}

// nbdkit has ended: what its clients wrote is made durable in the image.
void FlushDisk(backend::Backend& client, const DiskTarget& target)
{
    backend::Handle handle = 0;
    if (client.Open(target.devicePath, GENERIC_READ | GENERIC_WRITE, &handle) != STATUS_SUCCESS) {
        return;
    }
    backend::ScopedHandle scoped(client, handle);
    client.Flush(handle);
}

}  // namespace

int RunExport(backend::Backend& client, const ui::Console& console, const ExportOptions& given)
{
    ExportOptions options = given;
    std::optional<DiskTarget> target = ParseDiskTarget(options.target);
    if (!target) {
        ui::UsageError("'" + options.target + "' names no disk: give a drive letter (E:) or a mount point name");
    }
    if (options.port != 0 && !options.unixPath.empty()) {
        ui::UsageError("--unix and --port exclude each other");
    }
    if (!options.bind.empty() && options.port == 0) {
        ui::UsageError("--bind goes with --port");
    }
    if (options.allowAnyone && options.port == 0) {
        ui::UsageError("--allow-anyone goes with --port (a Unix socket export is yours alone)");
    }
    const std::string address = options.bind.empty() ? "127.0.0.1" : options.bind;
    if (options.allowAnyone && !IsLoopback(address)) {
        ui::UsageError("--bind " + address +
                       " is not a loopback address: an export there must authenticate its clients; drop "
                       "--allow-anyone (clients then need the TLS-PSK key the export makes)");
    }
    const bool verifyPeers = !options.tlsCertificates.empty() && !options.allowAnyone;
    if (verifyPeers && access((options.tlsCertificates + "/ca-cert.pem").c_str(), R_OK) != 0) {
        ui::UsageError("--tls-certificates " + options.tlsCertificates +
                       ": no readable ca-cert.pem there to verify the clients' certificates against");
    }
    // The user's own mistake is told first, before the disk and the plugin
    // are looked for.
    const std::string unixPath = options.unixPath.empty() || options.unixPath[0] == '/'
                                     ? options.unixPath
                                     : (std::filesystem::current_path() / options.unixPath).string();
    // nbdkit would fail on it with "Address already in use"; the export
    // never replaces what is there (another export's socket, a file).
    struct stat existing {};
    if (!given.unixPath.empty() && lstat(unixPath.c_str(), &existing) == 0) {
        ui::Refusal("--unix " + given.unixPath + ": something is there already (" +
                    (S_ISSOCK(existing.st_mode) ? "a socket, perhaps another export's" : "not a socket") +
                    "); choose another path, or remove it if nothing uses it. Nothing was exported");
    }
    DiskFacts facts = CheckDisk(client, *target);
    const std::string plugin = exporting::FindPlugin();
    const bool readOnly = options.readOnly || !facts.writable;
    if (!readOnly) {
        const std::string deleted = DeletedImageWarning(client.ListMounts(), host::client::ToUtf8(target->mountPoint),
                                                        host::client::ToUtf8(target->devicePath), target->display);
        if (!deleted.empty()) {
            console.Note(deleted);
        }
    }

    std::string madeFolder;
    std::string privateFolder = DefaultSocketFolder(&madeFolder);
    struct FolderRemoval {
        const std::string& folder;
        ~FolderRemoval()
        {
            if (!folder.empty()) {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        }
    } removal{madeFolder};
    if (options.port == 0 && options.unixPath.empty()) {
        options.unixPath = privateFolder + "/marovel-export-" + SocketNameOf(*target) + ".sock";
    }
    if (!options.unixPath.empty() && options.unixPath[0] != '/') {
        options.unixPath = (std::filesystem::current_path() / options.unixPath).string();
    }
    const std::string pidFile = (madeFolder.empty() ? privateFolder + "/marovel-export-" + std::to_string(getpid())
                                                    : madeFolder + "/nbdkit") +
                                ".pid";
    unlink(pidFile.c_str());

    std::vector<std::string> arguments = {"nbdkit",
                                          "--foreground",
                                          "--exit-with-parent",
                                          "-P",
                                          pidFile,
                                          "--threads",
                                          std::to_string(exporting::kExportConnections)};
    std::string uri;
    Access clients;
    std::unique_ptr<PskKey> psk;
    if (options.port != 0 && options.tlsCertificates.empty() && !options.allowAnyone) {
        psk = std::make_unique<PskKey>(privateFolder, SocketNameOf(*target));
        clients.psk = psk.get();
        arguments.push_back("--tls=require");
        arguments.push_back("--tls-psk=" + psk->file());
    }
    const bool tls = !options.tlsCertificates.empty() || psk;
    if (!options.tlsCertificates.empty()) {
        arguments.push_back("--tls=require");
        arguments.push_back("--tls-certificates=" + options.tlsCertificates);
        if (verifyPeers) {
            arguments.push_back("--tls-verify-peer");
            clients.certificates = true;
        }
    }
    if (options.port != 0) {
        arguments.insert(arguments.end(), {"-i", address, "-p", std::to_string(options.port)});
        const bool v6 = address.find(':') != std::string::npos;
        clients.host = v6 ? "[" + address + "]" : address;
        clients.port = std::to_string(options.port);
        // libnbd takes the PSK user from the URI's user part.
        uri = std::string(tls ? "nbds://" : "nbd://") + (psk ? std::string(kPskUser) + "@" : "") + clients.host + ":" +
              clients.port + "/" + (psk ? "?tls-psk-file=" + psk->file() : "");
    } else {
        arguments.insert(arguments.end(), {"-U", options.unixPath});
        uri = std::string(tls ? "nbds+unix" : "nbd+unix") + ":///?socket=" + options.unixPath;
    }
    if (readOnly) {
        arguments.push_back("-r");
    }
    arguments.push_back(plugin);
    arguments.push_back("target=" + host::client::ToUtf8(target->devicePath));
    arguments.push_back("socket=" + options.socket);
    arguments.push_back("connections=" + std::to_string(exporting::kExportConnections));
    if (options.allowAnyone) {
        console.Note(std::string("warning: --allow-anyone: every local user can connect to this export and ") +
                     (readOnly ? "read" : "read and write") + " the disk" +
                     (tls ? "" : "; nothing is encrypted either"));
    }
    struct PidFileRemoval {
        const std::string& path;
        ~PidFileRemoval() { unlink(path.c_str()); }
    } pidRemoval{pidFile};
    std::unique_ptr<backend::Backend> watcher;
    ExportWatch watch;
    watch.display = target->display;
    watch.force = options.force;
    watch.clients = [&] {
        return options.port != 0 ? exporting::TcpClientsOf(options.port) : exporting::UnixClientsOf(options.unixPath);
    };
    watch.daemonAlive = [&] { return DaemonStillServes(watcher, options.socket, *target); };
    bool daemonGone = false;
    int code = RunNbdkit(
        console, arguments, pidFile, options.unixPath, watch,
        [&] {
            PrintUsage(console, options, *target, facts, uri, readOnly, clients);
            // Who exports which disk, and where: the daemon sees only the
            // plugin's opens.
            ui::LogCommandEvent({LOG_INFO,
                                 "exported " + target->display + (readOnly ? " (read-only)" : " (read-write)") +
                                     " at " + ui::EscapeForLog(uri),
                                 target->display, "EXPORTED", uri});
        },
        &daemonGone);
    if (!daemonGone) {
        if (!readOnly) {
            try {
                if (!watcher) {
                    watcher = std::make_unique<backend::DaemonBackend>(options.socket);
                }
                FlushDisk(*watcher, *target);
            } catch (const backend::TransportError&) {
                // The daemon went at the last moment: nothing to flush into.
            }
        }
        console.Note("the export has ended");
    }
    return code;
}

}  // namespace marovel::commands
