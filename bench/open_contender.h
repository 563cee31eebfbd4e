// A file system in a folder, the way a user of each gets one from an
// encrypted image: `marovel open` as root (the daemon's disk as the open's
// own FUSE file, a loop device, the kernel's ext4), and
// qemu's own way to the same kernel ext4 of a LUKS image with no nbd kernel
// module: qemu-storage-daemon exporting the decrypted image as a file over
// FUSE, a loop device of 4096-byte sectors on it, the kernel's ext4. Root
// only. Each is set up and taken down around every round, as a user opens
// and closes; only the work in the folder is timed.
#pragma once

#include <string>
#include <vector>

namespace marovel::bench {

// `marovel open IMAGE FOLDER --key-file KEY --kernel --cache MODE` through the daemon at
// `daemonSocket`, its state kept under `runtime` (a 0700 folder of the
// benchmark's, so that other users of the machine's runtime folder never
// meet it); `marovel close FOLDER` at the end.
class MarovelOpen {
public:
    struct Paths {
        std::string marovel;
        std::string daemonSocket;
        std::string image;
        std::string keyFile;
        std::string folder;
        std::string runtime;
        std::string cache;  // the disk's cache mode, as the daemon's for the other rows
    };
    static std::vector<std::string> OpenCommand(const Paths& paths);
    static std::vector<std::string> CloseCommand(const Paths& paths);
    explicit MarovelOpen(const Paths& paths);
    ~MarovelOpen();
    MarovelOpen(const MarovelOpen&) = delete;
    MarovelOpen& operator=(const MarovelOpen&) = delete;

private:
    Paths paths_;
};

// qemu-storage-daemon serving the LUKS image made by QemuImage as the file
// `file` (FUSE, writable), in the cache mode given; stopped with SIGTERM.
class QemuFuseFile {
public:
    static std::vector<std::string> Command(const std::string& image, const std::string& file,
                                            const std::string& pidFile, bool direct);
    QemuFuseFile(const std::string& image, const std::string& folder, bool direct);
    ~QemuFuseFile();
    QemuFuseFile(const QemuFuseFile&) = delete;
    QemuFuseFile& operator=(const QemuFuseFile&) = delete;
    const std::string& file() const { return file_; }
    int pid() const { return pid_; }

private:
    void Stop();
    std::string file_;
    int pid_ = -1;
};

}  // namespace marovel::bench
