// marovel open IMAGE DIR [--drive X | --volume] [--read-only] [--partition N]
//                        [--mkfs TYPE [--force]] [--fuse | --kernel]
//                        [passphrase or key file options, as for mount]
// marovel open --list IMAGE
//
// Mounts the image in the daemon (on a free drive letter unless told), finds
// the file system (on the whole disk, or the only partition that holds
// one), and hands the rest of the chain to a supervisor in the background
// (cli/open/): the disk as a FUSE file of its own, and the kernel's file
// system on a loop device (root) or a FUSE file system (everyone).
// Returns once DIR shows the files.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/commands/disk_target.h"
#include "cli/open/child_process.h"
#include "cli/open/mount_table.h"
#include "cli/open/open_chain.h"
#include "cli/open/runtime_folder.h"
#include "cli/open/supervisor.h"
#include "cli/ui/size_text.h"
#include "cli/ui/status_advice.h"
#include "host/client/text.h"

namespace marovel::commands {
namespace {

using open::FileSystem;

// The path with links resolved, so the tools are given what it names now
// and a name that starts with '-' cannot pass for an option.
std::string Resolved(const std::string& path, const std::string& what)
{
    // realpath fails unless the whole path exists, so RunOpen refuses a missing image or folder
    // here, before anything is mounted; errno supplies the reason shown.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        ui::Refusal("cannot use " + path + " as the " + what + ": " + std::strerror(errno));
    }
    return resolved;
}

bool LetterInUse(const std::vector<protocol::MountRecord>& mounts, char letter)
{
    const std::string name = std::string("\\??\\") + letter + ":\\";
    for (const protocol::MountRecord& mount : mounts) {
        if (mount.mountPoint == name) {
            return true;
        }
    }
    return false;
}

// Mounts the image as `mount` says, on a free letter (M to Z, then D to L)
// when it names none; the mount point as 'marovel mount' prints it.
std::string MountDisk(backend::Backend& client, const ui::Console& console, MountOptions mount)
{
    // Stays empty when the caller named a drive or asked for a volume. The loop below reads that
    // emptiness as "do not choose a letter and do not retry".
    std::vector<char> letters;
    if (!mount.drive && !mount.volume) {
        const std::vector<protocol::MountRecord> mounts = client.ListMounts();
        for (char letter : std::string("MNOPQRSTUVWXYZDEFGHIJKL")) {
            if (!LetterInUse(mounts, letter)) {
                letters.push_back(letter);
            }
        }
        if (letters.empty()) {
            ui::Refusal("no drive letter is free: give --volume, or unmount a disk (see 'marovel list')");
        }
    }
    // The list of mounts is only a snapshot, and a letter that looked free can still be refused,
    // so mounting is tried letter by letter. The loop has no end condition of its own: it leaves
    // by returning the mount point or by rethrowing.
    for (size_t attempt = 0;; ++attempt) {
        if (!letters.empty()) {
            mount.drive = letters[attempt];
        }
        // RunMount prints the mount point to its console's output. It is caught here, in a fresh
        // stream for each try, so that it can be returned and does not mix with what open itself
        // prints; errors still reach the user's error stream.
        std::ostringstream printed;
        ui::Console captured{printed, console.err, false};
        try {
            RunMount(client, captured, mount);
        } catch (const ui::CommandFailure& failure) {
            // Another user's private letter is not in our listing: the next.
            const bool taken = std::string(failure.what()).find("or the name is taken") != std::string::npos;
            // Only a taken name moves on to the next letter, and it is recognised by the wording
            // of the failure, so that text and this search must stay in step. attempt starts at 0,
            // so with many letters free the ninth failure (attempt 8) is rethrown, as is a failure
            // on the last letter.
            if (taken && !letters.empty() && attempt + 1 < letters.size() && attempt < 8) {
                continue;
            }
            throw;
        }
        std::string point = printed.str();
        // Only the first line is the mount point. Without a newline, find gives npos and substr
        // returns the whole text.
        return point.substr(0, point.find('\n'));
    }
}

void UnmountQuietly(backend::Backend& client, const std::string& mountPoint)
{
    // A mount point that does not parse is passed over silently, and no outcome of the control
    // calls is reported. Exceptions do go up to the caller, which is why DiskGuard wraps this call
    // in a try block.
    std::optional<DiskTarget> target = ParseDiskTarget(mountPoint);
    if (!target) {
        return;
    }
    ControlChannel control(client);
    // Drive letters and volume names are unmounted by different requests, so the parsed target
    // decides which one is sent.
    if (target->driveLetter) {
        control.UnmountDrive(target->letter);
    } else {
        control.UnmountVolume(target->mountPoint);
    }
}

// Unmounts the Marovel disk unless the supervisor took it over.
struct DiskGuard {
    backend::Backend& client;
    std::string mountPoint;
    // RunOpen sets this just before it starts the supervisor. ListOnly never does, so its
    // temporary mount goes away when it returns.
    bool handedOver = false;
    ~DiskGuard()
    {
        // This also runs while a refusal unwinds the stack, where an exception leaving the
        // destructor would end the process; hence the catch below.
        if (!handedOver && !mountPoint.empty()) {
            try {
                UnmountQuietly(client, mountPoint);
            } catch (const std::exception&) {
                // The daemon is gone, and the disk with it.
            }
        }
    }
};

open::DiskSurvey Survey(backend::Backend& client, const std::string& mountPoint, uint64_t* size)
{
    // Opens the mounted disk for reading, stores its length in *size, then lets SurveyDisk pull
    // the bytes it wants through the callback below. The callback checks against *size, so the
    // length must be known before the survey starts.
    std::optional<DiskTarget> target = ParseDiskTarget(mountPoint);
    backend::Handle handle = 0;
    NTSTATUS status = client.Open(target->devicePath, GENERIC_READ, &handle);
    if (!NT_SUCCESS(status)) {
        ui::FailWith("open " + mountPoint, status);
    }
    backend::ScopedHandle scoped(client, handle);
    status = QueryDiskLength(client, handle, size);
    if (!NT_SUCCESS(status)) {
        ui::FailWith("ask " + mountPoint + " for its length", status);
    }
    try {
        return open::SurveyDisk(*size, [&](uint64_t offset, std::vector<uint8_t>* bytes) {
            // This test comes first because the subtraction below is unsigned: with an offset past
            // the end it would wrap to a huge number and the read would not be shortened.
            if (offset >= *size) {
                return false;
            }
            // A request that crosses the end is cut to what the disk has, and the vector's new
            // size tells the surveyor so. On a disk of 10000 bytes, 4096 bytes asked at offset
            // 8192 become 1808.
            if (bytes->size() > *size - offset) {
                bytes->resize(*size - offset);
            }
            // A read that succeeds but returns fewer bytes than asked counts as failed, so the
            // survey does not interpret buffer bytes that were not read.
            ULONG_PTR got = 0;
            return NT_SUCCESS(client.Read(handle, offset, bytes->data(), static_cast<ULONG>(bytes->size()), &got)) &&
                   got == bytes->size();
        });
    } catch (const std::runtime_error& error) {
        ui::InternalFailure("cannot look at " + mountPoint + ": " + error.what());
    }
}

std::string ModeOfDevFuse()
{
    struct stat status {};
    // Used only to word the refusals in RunOpen, which has by then found the device unusable; this
    // tells a missing device from a closed one.
    if (stat("/dev/fuse", &status) != 0) {
        return "missing";
    }
    char text[16];
    // The mask drops the file type bits and keeps the permissions: a character device with st_mode
    // 020666 gives "mode 0666".
    std::snprintf(text, sizeof text, "mode %04o", status.st_mode & 07777);
    return text;
}

// Where the file system is: the chosen partition, or the whole disk.
struct Choice {
    // 0 stands for the whole disk, just as 0 in the options stands for no --partition given.
    int partition = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    FileSystem fs = FileSystem::None;
    std::string fsName;
    std::string label;
};

Choice Choose(const open::DiskSurvey& survey, uint64_t size, const OpenOptions& options, const std::string& image)
{
    Choice choice;
    choice.length = size;
    // Without a table the whole disk is the choice, even when no file system was found on it.
    // RunOpen then decides between making one and refusing.
    if (survey.table.empty()) {
        if (options.partition != 0) {
            ui::Refusal(image + " has no partition table, so there is no partition " +
                        std::to_string(options.partition) + ":\n" + open::DescribeSurvey(survey));
        }
        choice.fs = survey.wholeFs;
        choice.fsName = survey.wholeFsName;
        choice.label = survey.wholeLabel;
        return choice;
    }
    const open::Partition* chosen = nullptr;
    // A partition named by number is taken whether or not it holds a file system, so that --mkfs
    // can be aimed at a blank one.
    if (options.partition != 0) {
        for (const open::Partition& partition : survey.partitions) {
            if (partition.number == options.partition) {
                chosen = &partition;
            }
        }
        if (chosen == nullptr) {
            ui::Refusal(image + " has no partition " + std::to_string(options.partition) + ":\n" +
                        open::DescribeSurvey(survey));
        }
    } else {
        std::vector<const open::Partition*> candidates;
        for (const open::Partition& partition : survey.partitions) {
            // A blank partition is a candidate only under --mkfs and only when it is the sole
            // partition, so a new file system is not put on a blank one picked from several. With
            // partition 1 ext4 and partition 2 blank, --mkfs still yields partition 1, and RunOpen
            // then insists on --force.
            if (partition.fs != FileSystem::None || (!options.mkfs.empty() && survey.partitions.size() == 1)) {
                candidates.push_back(&partition);
            }
        }
        // Anything but exactly one candidate is refused with the survey printed, so the user can
        // see which number to give.
        if (candidates.size() != 1) {
            ui::Refusal(image +
                        (candidates.empty()
                             ? " holds no partition with a file system marovel can open"
                             : " has " + std::to_string(candidates.size()) + " partitions with file systems") +
                        ":\n" + open::DescribeSurvey(survey) + "  Say which with --partition N" +
                        (candidates.empty() ? " (and --mkfs TYPE to make one there)." : "."));
        }
        chosen = candidates.front();
    }
    choice.partition = chosen->number;
    choice.offset = chosen->offset;
    choice.length = chosen->length;
    choice.fs = chosen->fs;
    choice.fsName = chosen->fsName;
    choice.label = chosen->label;
    return choice;
}

int ListOnly(backend::Backend& client, const ui::Console& console, const OpenOptions& options)
{
    // Whatever the mount options say, looking uses a read-only volume mount: it takes no drive
    // letter and cannot change the image. The drive is cleared so that it does not compete with
    // the volume request.
    MountOptions mount = options.mount;
    mount.image = options.image;
    mount.volume = true;
    mount.drive.reset();
    mount.readOnly = true;
    // What the mount prints, errors included, goes to a string that is dropped, so the survey is
    // all that appears on the console. A failed mount still surfaces as an exception.
    std::ostringstream quiet;
    ui::Console captured{quiet, quiet, false};
    DiskGuard guard{client, MountDisk(client, captured, mount)};
    uint64_t size = 0;
    open::DiskSurvey survey = Survey(client, guard.mountPoint, &size);
    console.out << options.image << " (" << ui::FormatSize(size) << "):\n" << open::DescribeSurvey(survey);
    return 0;
}

std::string NewId()
{
    char text[32];
    // Process id in decimal, then the time in seconds in hex: process 1234 at second 0x65000000
    // gives "1234-65000000". Two opens get the same id only if a process id is reused within one
    // second.
    std::snprintf(text, sizeof text, "%d-%lx", static_cast<int>(getpid()), static_cast<long>(std::time(nullptr)));
    return text;
}

}  // namespace

// Works in an order that keeps failure cheap: options, tools and paths are checked first, then
// leftovers of earlier opens are cleared, and only then is the disk mounted, surveyed and handed
// to the supervisor. A refusal after the mount relies on DiskGuard to undo it.
int RunOpen(backend::Backend& client, const ui::Console& console, const OpenOptions& options)
{
    if (options.fuse && options.kernel) {
        ui::UsageError("give either --fuse or --kernel, not both");
    }
    std::optional<FileSystem> makeFs;
    if (!options.mkfs.empty()) {
        makeFs = open::FileSystemNamed(options.mkfs);
        if (!makeFs) {
            ui::UsageError("--mkfs takes ext4, vfat, ntfs or exfat, not '" + options.mkfs + "'");
        }
        if (options.mount.readOnly) {
            ui::UsageError("--mkfs writes the disk: drop --read-only");
        }
    }
    if (options.force && options.mkfs.empty()) {
        ui::UsageError("--force goes with --mkfs");
    }
    // Listing needs neither a folder nor FUSE nor a loop device, so it leaves before those checks.
    if (options.list) {
        return ListOnly(client, console, options);
    }
    if (options.folder.empty()) {
        ui::UsageError("say where the files go: marovel open IMAGE DIR (or --list IMAGE to look only)");
    }
    const bool root = geteuid() == 0;
    // --fuse decides for anyone; otherwise root gets the kernel's file system and other users get
    // FUSE. An ordinary user with --kernel makes this false and is refused just below.
    const bool fuse = options.fuse || (!root && !options.kernel);
    // False both when the device is missing and when its permissions exclude the caller;
    // ModeOfDevFuse tells the two apart for the messages.
    const bool fuseOpen = access("/dev/fuse", R_OK | W_OK) == 0;
    if (!fuse && !root) {
        // Suggest only a way this user has.
        ui::Refusal(std::string("--kernel needs root (loop devices and the kernel's mount); ") +
                    (fuseOpen
                         ? "as an ordinary user, open through FUSE (the default)"
                         : "FUSE, the way for ordinary users, is closed to you too on this machine (/dev/fuse is " +
                               ModeOfDevFuse() +
                               "): run marovel open as root, or ask an administrator to open /dev/fuse to users "
                               "(most distributions ship it mode 0666)"));
    }
    if (fuse && !fuseOpen) {
        ui::Refusal("FUSE is closed to you on this machine: /dev/fuse is " + ModeOfDevFuse() +
                    ", so the disk's file and the FUSE file systems cannot be served as " + (root ? "root" : "you") +
                    ".\n  Ask an administrator to open it to users (most distributions ship it mode 0666), or "
                    "run marovel open as root, which uses the kernel's file systems.");
    }
    // An ordinary user cannot mount FUSE directly and goes through this setuid helper; root does
    // not need it.
    if (!root && !open::HaveProgram("fusermount3")) {
        ui::Refusal("marovel open needs fusermount3 (package fuse3; scripts/ensure-packages installs it)");
    }
    if (!fuse && !open::HaveProgram("losetup")) {
        ui::Refusal("marovel open needs losetup (util-linux)");
    }
    // The resolved names are what the state records and what later checks compare, so a folder
    // reached through a symbolic link is still recognised as the one already open.
    const std::string image = Resolved(options.image, "image");
    const std::string folder = Resolved(options.folder, "folder");
    struct stat folderStatus {};
    // Resolving succeeds for a plain file too, so the type needs a test of its own.
    if (stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode)) {
        ui::Refusal(options.folder + " is not a folder: make it first (mkdir -p " + options.folder + ")");
    }
    if (fuse && !root && access(folder.c_str(), W_OK) != 0) {
        ui::Refusal("you may not write " + folder + ", and FUSE mounts only on a folder you may write");
    }

    const std::string stateFolder = open::OpenStateFolder();
    auto note = [&](const std::string& text) { console.Note(text); };
    // Leftovers are cleared for every folder, but a live open stands in the way only if it has
    // this same folder. This must run before the check for an existing mount below, or the remains
    // of a stopped supervisor would make that check refuse.
    for (open::OpenState& earlier : open::LoadAllStates(stateFolder)) {
        if (!open::SupervisorAlive(earlier)) {
            std::string why;
            // A teardown that fails does not stop the command here; if it left something mounted
            // on this folder, the mount check below refuses.
            if (open::TearDown(stateFolder, earlier.daemonSocket, earlier, note, &why)) {
                console.Note("cleared what an earlier open of " + earlier.folder +
                             " left (its supervisor had stopped)");
            }
        } else if (earlier.folder == folder) {
            ui::Refusal(folder + " is open already (" + earlier.image + "); close it first: marovel close " + folder);
        }
    }
    for (const open::EndedOpen& ended : open::LoadAllEnded(stateFolder)) {
        if (ended.folder == folder) {
            // This open supersedes what the daemon's end closed there.
            open::RemoveEnded(stateFolder, ended.id);
        }
    }
    if (!open::MountedTypeAt(folder).empty()) {
        ui::Refusal("something is mounted on " + folder + " already (" + open::MountedTypeAt(folder) +
                    "); open into an empty folder");
    }

    MountOptions mount = options.mount;
    mount.image = image;
    if (mount.volume && !mount.readOnly) {
        // A volume mount is read-only; the file system follows it.
        mount.readOnly = true;
    }
    // From here until handedOver is set, leaving this function by an exception unmounts the disk,
    // so the refusals below need no cleanup of their own.
    DiskGuard guard{client, MountDisk(client, console, mount)};
    uint64_t size = 0;
    const open::DiskSurvey survey = Survey(client, guard.mountPoint, &size);
    Choice choice = Choose(survey, size, options, image);
    if (makeFs) {
        const bool holdsSomething = choice.fs != FileSystem::None || (choice.partition == 0 && !survey.table.empty());
        if (holdsSomething && !options.force) {
            ui::Refusal(image + " already holds " +
                        (choice.fs != FileSystem::None ? "a file system (" + choice.fsName + ")"
                                                       : std::string("a partition table")) +
                        ", which --mkfs would destroy:\n" + open::DescribeSurvey(survey) +
                        "  Give --force to make the new file system anyway.");
        }
        // From here on choice.fs names what will be made, not what was found, so the test for
        // existing contents has to come before this line.
        choice.fs = *makeFs;
        choice.fsName = open::NameOf(*makeFs);
    } else if (choice.fs == FileSystem::None) {
        ui::Refusal(image + " holds no file system marovel can open:\n" + open::DescribeSurvey(survey) +
                    "  Give --mkfs ext4 (or vfat, ntfs, exfat) to make one.");
    }

    open::OpenState state;
    state.id = NewId();
    state.image = image;
    state.folder = folder;
    state.daemonSocket = options.socket;
    // The status command finds the open that belongs to a mounted disk by this mount point.
    state.target = guard.mountPoint;
    state.mountedDisk = true;
    state.readOnly = mount.readOnly;
    state.partition = choice.partition;
    state.partitionOffset = choice.offset;
    state.partitionLength = choice.length;
    state.fs = choice.fsName;
    state.phase = "starting";
    state.fuse = fuse;
    std::string how;
    if (!fuse) {
        // An empty type means the running kernel has no driver for this file system, and the FUSE
        // branch below takes over.
        const std::string type = open::KernelFsType(choice.fs);
        if (!type.empty()) {
            state.fsProgram = "kernel " + type;
            how = "the kernel's " + type + " on a loop device";
        } else {
            // Root without the kernel's driver: the FUSE one instead.
            state.fuse = true;
            console.Note("this kernel has no " + std::string(open::NameOf(choice.fs)) +
                         " driver; using the FUSE file system instead");
        }
    }
    // Tests state.fuse rather than fuse, because the missing-driver case above may just have
    // turned it on.
    if (state.fuse) {
        state.fsProgram = open::FuseProgramFor(choice.fs);
        if (state.fsProgram.empty()) {
            ui::Refusal("no FUSE program for " + choice.fsName + " is installed (fuse2fs, ntfs-3g, fusefat, " +
                        "exfat-fuse: scripts/ensure-packages installs them)");
        }
        how = state.fsProgram + " (FUSE)";
    }

    // The plan carries what the supervisor needs to build the chain. No file system is made in
    // this function: the --mkfs type is only passed along, empty when none was asked for.
    open::ChainPlan plan;
    plan.stateFolder = stateFolder;
    plan.daemonSocket = options.socket;
    plan.diskTarget = guard.mountPoint;
    plan.mkfs = options.mkfs;
    plan.fs = choice.fs;
    // Set before the call, not after it: once the supervisor is being started the disk is its
    // responsibility, and if the call throws the guard must not unmount it from this side as well.
    guard.handedOver = true;
    open::StartSupervisor(plan, state, note);

    std::string where = state.target;
    if (choice.partition != 0) {
        where += ", partition " + std::to_string(choice.partition);
    }
    console.Note("opened " + image + " at " + folder + " (" + where + ", " + choice.fsName +
                 (choice.label.empty() ? "" : " '" + choice.label + "'") + ", " +
                 (state.readOnly ? "read-only" : "read-write") + ", through " + how + ")");
    console.Note("close it with: marovel close " + folder);
    // The folder alone on a line is all that open itself puts on console.out, which keeps it easy
    // for scripts to read.
    console.out << folder << "\n";
    return 0;
}

}  // namespace marovel::commands
