// nbdfuse, loop devices, mkfs, tar and cp.
#include "bench/filesystem_contender.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "bench/processes.h"

namespace marovel::bench {
namespace {

// mkfs as a user formats a fresh disk, with the inode tables written now:
// ext4's lazy initialisation would otherwise go on writing them in the
// background during the next steps, at a pace of its own.
std::vector<std::string> MkfsCommand(const std::string& device)
{
    return {"mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", device};
}

std::vector<std::string> UntarCommand(const std::string& mountPoint, const FilesystemWork& work)
{
    return {"sh", "-c", "tar -xf \"$1\" -C \"$2\" && sync -f \"$2\"", "untar", work.tarball, mountPoint};
}

std::vector<std::string> CopyCommand(const std::string& mountPoint, const FilesystemWork& work)
{
    return {"sh", "-c", "cp \"$1\" \"$2/large\" && sync -f \"$2\"", "copy", work.largeFile, mountPoint};
}

// nbdfuse serving the export as a file, and a loop device on that file;
// both undone in reverse order.
class ExportDevice {
public:
    ExportDevice(const std::string& uri, const std::string& folder) : folder_(folder)
    {
        std::filesystem::create_directories(folder_ + "/fuse");
        std::string pidFile = folder_ + "/nbdfuse.pid";
        std::filesystem::remove(pidFile);
        // nbdfuse writes its pid file once the file is served; one that never
        // serves stops the set-up here, before losetup would hide the cause.
        fuse_ = StartAndWait(
            {"nbdfuse", "-P", pidFile, folder_ + "/fuse/disk", uri},
            {{"/dev/null", 0}, {"/dev/null", 1}, {"/dev/null", 2}},
            [&] {
                std::error_code missing;
                uintmax_t size = std::filesystem::file_size(pidFile, missing);
                return !missing && size > 0;
            },
            "serve " + uri);
        try {
            // The export's blocks are 4 KiB (its NBD minimum block size), as a
            // kernel NBD client would set the device's; qemu-nbd gets the same.
            loop_ = std::make_unique<LoopDevice>(folder_ + "/fuse/disk", folder_);
        } catch (...) {
            StopFuse();
            throw;
        }
    }
    ~ExportDevice()
    {
        loop_.reset();
        StopFuse();
    }
    ExportDevice(const ExportDevice&) = delete;
    ExportDevice& operator=(const ExportDevice&) = delete;
    const std::string& device() const { return loop_->device(); }

private:
    void StopFuse()
    {
        if (fuse_ <= 0) {
            return;
        }
        try {
            RunProgram({"fusermount3", "-u", folder_ + "/fuse"});
        } catch (const std::exception&) {
            kill(fuse_, SIGTERM);
        }
        waitpid(fuse_, nullptr, 0);
        fuse_ = -1;
    }
    std::string folder_;
    pid_t fuse_ = -1;
    std::unique_ptr<LoopDevice> loop_;
};

}  // namespace

LoopDevice::LoopDevice(const std::string& file, const std::string& folder)
{
    device_ = RunOutput(LoopCommand(file), folder + "/losetup.out");
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) {
        device_.pop_back();
    }
    if (device_.rfind("/dev/loop", 0) != 0) {
        throw std::runtime_error("losetup named no loop device: " + device_);
    }
}

LoopDevice::~LoopDevice()
{
    try {
        RunProgram({"losetup", "--detach", device_});
    } catch (const std::exception&) {
        // The file goes regardless; a loop device left is the kernel's to free.
    }
}

std::vector<std::string> LoopDevice::LoopCommand(const std::string& file)
{
    return {"losetup", "--find", "--show", "--sector-size", "4096", file};
}

KernelMount::KernelMount(const std::string& device, const std::string& point, unsigned long flags) : point_(point)
{
    std::filesystem::create_directories(point_);
    if (mount(device.c_str(), point_.c_str(), "ext4", flags, nullptr) != 0) {
        throw std::runtime_error("cannot mount " + device + " on " + point_ + ": " + std::strerror(errno));
    }
}

KernelMount::~KernelMount()
{
    umount2(point_.c_str(), 0);
}

bool CanMountExports(std::string* why)
{
    if (geteuid() != 0) {
        *why = "mounting needs root";
    } else if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "/dev/fuse is not usable";
    } else if (!OnPath("nbdfuse") || !OnPath("losetup") || !OnPath("mkfs.ext4") || !OnPath("fusermount3")) {
        *why = "nbdfuse, losetup, fusermount3 or mkfs.ext4 is missing";
    } else {
        return true;
    }
    return false;
}

std::vector<std::vector<std::string>> FilesystemCommands(const std::string& device, const std::string& mountPoint,
                                                         const FilesystemWork& work)
{
    return {MkfsCommand(device), UntarCommand(mountPoint, work), CopyCommand(mountPoint, work)};
}

FilesystemRound RunFilesystemRound(const std::string& uri, uint64_t diskBytes, const FilesystemWork& work,
                                   const std::string& folder, int otherPid)
{
    FilesystemRound round;
    ExportDevice device(uri, folder);
    round.mkfs = TimeProgram(MkfsCommand(device.device()), diskBytes, 1, otherPid);
    KernelMount mounted(device.device(), folder + "/mnt", 0);
    round.untar = TimeProgram(UntarCommand(mounted.point(), work), work.tarBytes, 1, otherPid);
    if (work.copyLarge) {
        round.copy = TimeProgram(CopyCommand(mounted.point(), work), work.largeBytes, 1, otherPid);
    }
    return round;
}

void MakeFilesystem(const std::string& uri, const std::string& folder)
{
    ExportDevice device(uri, folder);
    RunProgram(MkfsCommand(device.device()));
}

void MakeFilesystemOn(const std::string& device)
{
    RunProgram(MkfsCommand(device));
}

std::vector<std::string> ClearCommand(const std::string& mountPoint)
{
    return {"sh", "-c", "find \"$1\" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} + && sync -f \"$1\"",
            "clear", mountPoint};
}

FilesystemRound RunOnMounted(const std::string& mountPoint, const FilesystemWork& work, int otherPid)
{
    FilesystemRound round;
    round.untar = TimeProgram(UntarCommand(mountPoint, work), work.tarBytes, 1, otherPid);
    if (work.copyLarge) {
        round.copy = TimeProgram(CopyCommand(mountPoint, work), work.largeBytes, 1, otherPid);
    }
    RunProgram(ClearCommand(mountPoint));
    return round;
}

FilesystemRound RunOnExport(const std::string& uri, const FilesystemWork& work, const std::string& folder,
                            unsigned long flags, int otherPid)
{
    ExportDevice device(uri, folder);
    KernelMount mounted(device.device(), folder + "/mnt", flags);
    return RunOnMounted(mounted.point(), work, otherPid);
}

FilesystemWork MakeFilesystemWork(const std::string& folder, int files, const std::string& largeFile,
                                  uint64_t largeBytes, bool copyLarge)
{
    FilesystemWork work;
    std::string tree = folder + "/tree";
    std::mt19937 random(0x54524545);
    std::vector<char> data(16384);
    for (int i = 0; i < files; ++i) {
        std::string sub = tree + "/d" + std::to_string(i % 64);
        std::filesystem::create_directories(sub);
        size_t size = 1024 + random() % (16384 - 1024);
        for (size_t b = 0; b < size; ++b) {
            data[b] = static_cast<char>('a' + random() % 26);
        }
        std::ofstream(sub + "/f" + std::to_string(i)).write(data.data(), static_cast<std::streamsize>(size));
        work.tarBytes += size;
    }
    work.tarball = folder + "/tree.tar";
    RunProgram({"tar", "-cf", work.tarball, "-C", tree, "."});
    std::filesystem::remove_all(tree);
    work.largeFile = largeFile;
    work.largeBytes = largeBytes;
    work.copyLarge = copyLarge;
    return work;
}

}  // namespace marovel::bench
