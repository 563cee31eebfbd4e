// The open disk's chain, one routine per step. Each step saves the state
// before it returns, so that what it made is found by a tear-down.
#include "cli/open/open_chain.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/backend/daemon_backend.h"
#include "cli/commands/control_channel.h"
#include "cli/commands/disk_target.h"
#include "cli/open/child_process.h"
#include "cli/open/disk_file.h"
#include "cli/naming/host_paths.h"
#include "cli/open/mount_table.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/text_file.h"
#include "host/client/text.h"

namespace marovel::open {
namespace {

using Clock = std::chrono::steady_clock;
// How long a part may take to come up (the disk file's server, a FUSE
// file system) or to go once asked.
constexpr std::chrono::seconds kStartTime{30};
constexpr std::chrono::seconds kStopTime{10};

// A one-line file's text (/sys, /proc) without its trailing newlines.
std::string LineOfFile(const std::string& path)
{
    std::string line = ui::TextOfFile(path);
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

// The tail of a program's log, for a failure message.
std::string LogTail(const OpenState& state)
{
    std::string log = ui::TextOfFile(state.workFolder + "/log");
    if (log.size() > 2000) {
        log = "..." + log.substr(log.size() - 2000);
    }
    return log.empty() ? "" : "\n  its messages:\n" + log;
}

// Whether our child `pid` still runs; reaps it when it has ended.
bool ChildRunning(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
        return false;
    }
    if (ended < 0 && errno == ECHILD) {
        // Not ours (a tear-down after a crash): alive while it exists.
        return kill(pid, 0) == 0;
    }
    return true;
}

template <typename Condition>
bool WaitFor(std::chrono::seconds limit, Condition condition)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Asks a process to end and waits; SIGKILL after the stop time.
void EndProcess(pid_t pid)
{
    if (!ChildRunning(pid)) {
        return;
    }
    kill(pid, SIGTERM);
    if (!WaitFor(kStopTime, [&] { return !ChildRunning(pid); })) {
        kill(pid, SIGKILL);
        WaitFor(kStopTime, [&] { return !ChildRunning(pid); });
    }
}

[[noreturn]] void StepFailed(const OpenState& state, const std::string& what)
{
    ui::InternalFailure(what + LogTail(state));
}

// Starts a program and waits until `ready` says it is up.
pid_t StartAndWait(const OpenState& state, const std::vector<std::string>& argv, const std::string& what,
                   const std::function<bool()>& ready)
{
    pid_t pid = StartProgram(argv, state.workFolder + "/log");
    if (pid < 0) {
        StepFailed(state, "cannot start " + what + ": " + std::strerror(errno));
    }
    bool up = WaitFor(kStartTime, [&] { return ready() || !ChildRunning(pid); }) && ready();
    if (!up) {
        EndProcess(pid);
        StepFailed(state, what + " did not come up (" + CommandText(argv) + ")");
    }
    return pid;
}

bool KernelHas(const std::string& type)
{
    std::ifstream in("/proc/filesystems");
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t')) {
            return true;
        }
    }
    // Not loaded yet: a module the mount would load.
    utsname name{};
    uname(&name);
    std::error_code error;
    return std::filesystem::exists(std::string("/lib/modules/") + name.release + "/kernel/fs/" + type, error);
}

void MakeWorkFolder(OpenState& state, const std::string& stateFolder)
{
    state.workFolder = stateFolder + "/" + state.id;
    if (mkdir(state.workFolder.c_str(), 0700) != 0) {
        ui::InternalFailure("cannot make " + state.workFolder + ": " + std::strerror(errno));
    }
    state.nbdFile = state.workFolder + "/fuse/" + kDiskFileName;
    if (mkdir((state.workFolder + "/fuse").c_str(), 0700) != 0) {
        ui::InternalFailure("cannot make " + state.workFolder + "/fuse: " + std::strerror(errno));
    }
}

// The disk file's server: a child of the supervisor (cli/open/disk_file.h),
// up once its FUSE mount is there. It ends with the supervisor, as the
// programs of the chain do.
void StartFileServer(const ChainPlan& plan, OpenState& state)
{
    const std::optional<commands::DiskTarget> target = commands::ParseDiskTarget(plan.diskTarget);
    if (!target) {
        StepFailed(state, "cannot name the disk " + plan.diskTarget);
    }
    DiskFileSettings settings;
    settings.daemonSocket = plan.daemonSocket;
    settings.devicePath = target->devicePath;
    settings.display = target->display;
    settings.folder = state.workFolder + "/fuse";
    settings.readOnly = state.readOnly;
    if (state.partition != 0) {
        settings.offset = state.partitionOffset;
        settings.length = state.partitionLength;
    }
    const pid_t pid = StartChild(
        [&] {
            prctl(PR_SET_NAME, kDiskFileServerName);
            return ServeDiskFile(settings);
        },
        state.workFolder + "/log");
    if (pid < 0) {
        StepFailed(state, std::string("cannot start the disk file's server: ") + std::strerror(errno));
    }
    state.fileServer = pid;
    state.fileServerStart = StartTimeOf(pid);
    SaveState(plan.stateFolder, state);
    const bool up = WaitFor(kStartTime,
                            [&] { return !MountedTypeAt(settings.folder).empty() || !ChildRunning(pid); }) &&
                    !MountedTypeAt(settings.folder).empty();
    if (!up) {
        EndProcess(pid);
        state.fileServer = 0;
        SaveState(plan.stateFolder, state);
        StepFailed(state, "the disk file's server did not come up");
    }
}

void MakeFileSystem(const ChainPlan& plan, OpenState& state, const Note& note)
{
    std::vector<std::string> argv;
    switch (plan.fs) {
    case FileSystem::Ext:
        // The export serves no trim, so mkfs's discard of the whole disk
        // would only fail (and say so); without it the blocks are left as
        // they are, which a new file system never reads.
        argv = {"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard"};
        if (geteuid() != 0) {
            // The user's own file system: its root folder is theirs.
            argv.back() += ",root_owner=" + std::to_string(geteuid()) + ":" + std::to_string(getegid());
        }
        break;
    case FileSystem::Vfat: argv = {"mkfs.vfat", "-S", "4096"}; break;
    case FileSystem::Ntfs: argv = {"mkfs.ntfs", "-q", "-Q", "-F", "-s", "4096"}; break;
    case FileSystem::Exfat: argv = {"mkfs.exfat"}; break;
    case FileSystem::None: return;
    }
    // On the loop device where there is one: whole sectors, no
    // read-modify-write.
    argv.push_back(state.loopDevice.empty() ? state.nbdFile : state.loopDevice);
    ProgramResult made = RunProgram(argv);
    if (made.exitCode != 0) {
        StepFailed(state, CommandText(argv) + " failed (exit code " + std::to_string(made.exitCode) +
                              "): " + made.errors + made.output);
    }
    note("made " + std::string(NameOf(plan.fs)) + " on the disk" +
         (state.partition != 0 ? " (partition " + std::to_string(state.partition) + ")" : ""));
}

// The device's diskseq, which the kernel raises at every attachment; empty
// where the kernel does not keep one.
std::string LoopAttachmentOf(const std::string& device)
{
    return LineOfFile("/sys/block/" + device.substr(device.rfind('/') + 1) + "/diskseq");
}

void AttachLoop(const ChainPlan& plan, OpenState& state)
{
    std::vector<std::string> argv = {"losetup", "-b", "4096", "-f", "--show"};
    if (state.readOnly) {
        argv.push_back("-r");
    }
    argv.push_back(state.nbdFile);
    ProgramResult attached = RunProgram(argv);
    if (attached.exitCode != 0) {
        StepFailed(state, "losetup failed: " + attached.errors);
    }
    state.loopDevice = attached.output.substr(0, attached.output.find('\n'));
    state.loopAttachment = LoopAttachmentOf(state.loopDevice);
    SaveState(plan.stateFolder, state);
}

void MountKernelFs(const ChainPlan& plan, OpenState& state)
{
    const std::string type = KernelFsType(FileSystemNamed(state.fs).value_or(FileSystem::None));
    std::string options = "nodev,nosuid";
    if (state.readOnly) {
        options += ",ro";
    }
    ProgramResult mounted = RunProgram({"mount", "-t", type, "-o", options, state.loopDevice, state.folder});
    if (mounted.exitCode != 0) {
        StepFailed(state, "mount of " + state.loopDevice + " (" + type + ") on " + state.folder +
                              " failed: " + mounted.errors);
    }
    SaveState(plan.stateFolder, state);
}

void MountFuseFs(const ChainPlan& plan, OpenState& state)
{
    const bool root = geteuid() == 0;
    std::vector<std::string> argv;
    std::string options = root ? "nodev,nosuid" : "";
    auto add = [&](const std::string& option) { options += (options.empty() ? "" : ",") + option; };
    if (state.readOnly) {
        add("ro");
    }
    switch (FileSystemNamed(state.fs).value_or(FileSystem::None)) {
    case FileSystem::Ext:
        if (!root) {
            // The user's own disk: inside it they act as its owner.
            add("fakeroot");
        }
        argv = {"fuse2fs", state.nbdFile, state.folder, "-f"};
        break;
    case FileSystem::Ntfs:
        add("no_detach");
        argv = {"ntfs-3g", state.nbdFile, state.folder};
        break;
    case FileSystem::Vfat:
        if (!state.readOnly) {
            // fusefat mounts read-only unless told.
            add("rw+");
        }
        argv = {"fusefat", "-f", state.nbdFile, state.folder};
        break;
    case FileSystem::Exfat:
        // Run by root, exfat-fuse mounts as fuseblk, which takes a block
        // device only ("Block device required" for a file): the loop device.
        argv = {"mount.exfat-fuse", "-d", state.loopDevice.empty() ? state.nbdFile : state.loopDevice, state.folder};
        break;
    case FileSystem::None: StepFailed(state, "no file system to mount");
    }
    if (!options.empty()) {
        argv.insert(argv.end(), {"-o", options});
    }
    state.fsProcess = StartAndWait(state, argv, argv[0], [&] { return !MountedTypeAt(state.folder).empty(); });
    SaveState(plan.stateFolder, state);
}

// The loop device still serves our file (a crash may have left a number
// that is someone else's by now).
bool LoopIsOurs(const OpenState& state)
{
    if (state.loopDevice.rfind("/dev/loop", 0) != 0) {
        return false;
    }
    if (!state.loopAttachment.empty() && LoopAttachmentOf(state.loopDevice) != state.loopAttachment) {
        return false;  // detached since, and perhaps attached again by another open
    }
    const std::string backing = LineOfFile("/sys/block/" + state.loopDevice.substr(5) + "/loop/backing_file");
    if (backing == state.nbdFile) {
        return true;
    }
    // Once the disk file's mount is gone (a crash, then its unmount), the kernel
    // names the file from the root of that detached mount: "/nbd" for
    // WORK/fuse/nbd. Such a device serves a file nobody can reach any more;
    // it is ours when the tail is our file's and our FUSE folder holds no
    // mount (a number reused since would name a reachable file).
    const std::string tail = state.nbdFile.substr(state.nbdFile.rfind('/'));
    return backing == tail && MountedTypeAt(state.workFolder + "/fuse").empty();
}

// nbdkit's pid still names the nbdkit of this open (after a crash the
// number may be another process's).
bool NbdkitIsOurs(const OpenState& state)
{
    const std::string command = ui::TextOfFile("/proc/" + std::to_string(state.nbdkit) + "/cmdline");
    return state.nbdkit > 0 && command.rfind("nbdkit", 0) == 0 && command.find(state.socket) != std::string::npos;
}

// The file server's pid still names this open's server: our child, or
// after a crash the process that started when it did.
bool FileServerIsOurs(const OpenState& state)
{
    return state.fileServer > 0 &&
           (waitpid(state.fileServer, nullptr, WNOHANG) == 0 ||
            (state.fileServerStart != 0 && StartTimeOf(state.fileServer) == state.fileServerStart));
}

void UnmountDisk(const std::string& daemonSocket, const OpenState& state, const Note& note)
{
    std::optional<commands::DiskTarget> target = commands::ParseDiskTarget(state.target);
    if (!target) {
        return;
    }
    try {
        backend::DaemonBackend client(daemonSocket);
        // After a crash the daemon may have been restarted since, and the
        // name given to another disk: only the disk of this open's image is
        // unmounted.
        std::optional<std::string> image;
        for (const protocol::MountRecord& mount : client.ListMounts()) {
            if (host::client::FromUtf8(mount.mountPoint) == target->mountPoint) {
                image = naming::HostPathOf(host::client::FromUtf8(mount.image)).value_or(mount.image);
            }
        }
        if (!image) {
            note("the Marovel disk " + state.target + " had gone already");
            return;
        }
        if (*image != state.image) {
            note("left " + state.target + " mounted: it is another disk now (" + *image + ")");
            return;
        }
        commands::ControlChannel control(client);
        NTSTATUS status = target->driveLetter ? control.UnmountDrive(target->letter)
                                              : control.UnmountVolume(target->mountPoint);
        if (NT_SUCCESS(status)) {
            note("unmounted the Marovel disk " + state.target);
        } else {
            note("the Marovel disk " + state.target + " stays mounted: " + host::client::FormatStatus(status) +
                 " (see 'marovel status " + state.target + "')");
        }
    } catch (const backend::TransportError& error) {
        note("the Marovel disk " + state.target + " could not be unmounted: " + error.what());
    }
}

}  // namespace

std::string KernelFsType(FileSystem fs)
{
    const char* type = fs == FileSystem::Ext     ? "ext4"
                       : fs == FileSystem::Vfat  ? "vfat"
                       : fs == FileSystem::Ntfs  ? "ntfs3"
                       : fs == FileSystem::Exfat ? "exfat"
                                                 : nullptr;
    return type != nullptr && KernelHas(type) ? type : "";
}

std::string FuseProgramFor(FileSystem fs)
{
    const char* program = fs == FileSystem::Ext     ? "fuse2fs"
                          : fs == FileSystem::Vfat  ? "fusefat"
                          : fs == FileSystem::Ntfs  ? "ntfs-3g"
                          : fs == FileSystem::Exfat ? "mount.exfat-fuse"
                                                    : nullptr;
    return program != nullptr && HaveProgram(program) ? program : "";
}

void BringUp(const ChainPlan& plan, OpenState& state, const Note& note)
{
    MakeWorkFolder(state, plan.stateFolder);
    SaveState(plan.stateFolder, state);
    StartFileServer(plan, state);
    if (!state.fuse || (geteuid() == 0 && FileSystemNamed(state.fs) == FileSystem::Exfat)) {
        AttachLoop(plan, state);
    }
    if (!plan.mkfs.empty()) {
        MakeFileSystem(plan, state, note);
    }
    if (state.fuse) {
        MountFuseFs(plan, state);
    } else {
        MountKernelFs(plan, state);
    }
    state.phase = "open";
    SaveState(plan.stateFolder, state);
}

bool UnmountFolder(const OpenState& state, std::string* why)
{
    std::vector<std::string> argv = geteuid() == 0 ? std::vector<std::string>{"umount", state.folder}
                                                   : std::vector<std::string>{"fusermount3", "-u", state.folder};
    ProgramResult result = RunProgram(argv);
    if (result.exitCode != 0) {
        *why = result.errors.empty() ? result.output : result.errors;
        return false;
    }
    return true;
}

std::vector<std::string> HoldersOf(const std::string& folder)
{
    std::vector<std::string> holders;
    ProgramResult found = RunProgram({"fuser", "-m", folder});
    std::istringstream pids(found.output);
    for (std::string word; pids >> word;) {
        const std::string digits = word.substr(0, word.find_first_not_of("0123456789"));
        if (digits.empty()) {
            continue;
        }
        const std::string command = LineOfFile("/proc/" + digits + "/comm");
        holders.push_back("pid " + digits + (command.empty() ? "" : " (" + command + ")"));
    }
    return holders;
}

bool TearDown(const std::string& stateFolder, const std::string& daemonSocket, OpenState& state, const Note& note,
              std::string* why)
{
    const std::string phase = state.phase;
    state.phase = "closing";
    SaveState(stateFolder, state);
    if (!MountedTypeAt(state.folder).empty()) {
        std::string words;
        if (!UnmountFolder(state, &words)) {
            std::vector<std::string> holders = HoldersOf(state.folder);
            *why = holders.empty() ? words : "";
            for (const std::string& holder : holders) {
                *why += (why->empty() ? "" : ", ") + holder;
            }
            state.phase = phase;
            SaveState(stateFolder, state);
            return false;
        }
        note("unmounted " + state.folder);
    }
    if (state.fsProcess > 0) {
        // A FUSE file system ends by itself once unmounted.
        if (!WaitFor(kStopTime, [&] { return !ChildRunning(state.fsProcess); })) {
            EndProcess(state.fsProcess);
        }
        state.fsProcess = 0;
        SaveState(stateFolder, state);
    }
    if (!state.loopDevice.empty()) {
        if (LoopIsOurs(state)) {
            RunProgram({"losetup", "-d", state.loopDevice});
        }
        state.loopDevice.clear();
        SaveState(stateFolder, state);
    }
    const std::string fuseFolder = state.workFolder + "/fuse";
    if (!state.workFolder.empty()) {
        // A loop device just detached may hold the file a moment longer
        // (the detach completes when its last user lets go): retry.
        WaitFor(kStopTime, [&] {
            return MountedTypeAt(fuseFolder).empty() ||
                   (RunProgram(geteuid() == 0 ? std::vector<std::string>{"umount", fuseFolder}
                                              : std::vector<std::string>{"fusermount3", "-u", fuseFolder})
                            .exitCode == 0 &&
                    MountedTypeAt(fuseFolder).empty());
        });
    }
    if (state.fileServer > 0) {
        // It ends by itself once its mount is gone.
        if (FileServerIsOurs(state) && !WaitFor(kStopTime, [&] { return !ChildRunning(state.fileServer); })) {
            EndProcess(state.fileServer);
        }
        state.fileServer = 0;
        SaveState(stateFolder, state);
    }
    if (state.nbdfuse > 0) {
        if (!WaitFor(kStopTime, [&] { return !ChildRunning(state.nbdfuse); })) {
            EndProcess(state.nbdfuse);
        }
        state.nbdfuse = 0;
        SaveState(stateFolder, state);
    }
    if (state.nbdkit > 0) {
        if (NbdkitIsOurs(state) || waitpid(state.nbdkit, nullptr, WNOHANG) == 0) {
            EndProcess(state.nbdkit);
        }
        state.nbdkit = 0;
        SaveState(stateFolder, state);
    }
    if (state.mountedDisk) {
        UnmountDisk(daemonSocket, state, note);
        state.mountedDisk = false;
    }
    if (!state.workFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(state.workFolder, ignored);
    }
    RemoveState(stateFolder, state);
    return true;
}

}  // namespace marovel::open
