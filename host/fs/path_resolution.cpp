// Resolving host paths without magic links, by openat2 or by a walk.
#include "host/fs/path_resolution.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>

namespace host::fs {
namespace {

// Linux's limit on the links one resolution may follow.
constexpr int kMaxLinks = 40;

#ifndef TRACEFS_MAGIC
#define TRACEFS_MAGIC 0x74726163
#endif
#ifndef BPF_FS_MAGIC
#define BPF_FS_MAGIC 0xcafe4a11
#endif
constexpr unsigned long kConfigfsMagic = 0x62656570;

// Set once openat2 said ENOSYS: every later resolution walks.
std::atomic<bool> kernelLacksOpenat2{false};

// A descriptor the walk holds for a moment; kept apart from HostFd, whose
// count is of descriptors held for open files.
class WalkFd {
public:
    explicit WalkFd(int fd = -1) : fd_(fd) {}
    ~WalkFd() { Reset(-1); }
    WalkFd(const WalkFd&) = delete;
    WalkFd& operator=(const WalkFd&) = delete;
    int get() const { return fd_; }
    void Reset(int fd)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The descriptor, or -1 with EACCES (and the descriptor closed) when it lies
// on a kernel file system.
int RefuseKernelFileSystem(int fd)
{
    if (fd >= 0 && OnKernelFileSystem(fd)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int OpenByKernel(const std::string& path, int flags, mode_t mode)
{
    // openat2 refuses O_PATH with any flag but these (open(2) ignores them).
    if ((flags & O_PATH) != 0) {
        flags &= O_PATH | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
    return RefuseKernelFileSystem(static_cast<int>(fd));
}

// Puts the components of `text` in front of `pending`, in order.
void PushComponents(const std::string& text, std::deque<std::string>* pending)
{
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            components.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    pending->insert(pending->begin(), components.begin(), components.end());
}

// The root folder, checked like every other folder on the way.
int OpenRoot()
{
    return RefuseKernelFileSystem(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int OpenByWalk(const std::string& path, int flags, mode_t mode)
{
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    WalkFd folder(OpenRoot());
    if (folder.get() < 0) {
        return -1;
    }
    std::deque<std::string> pending;
    PushComponents(path, &pending);
    int links = 0;
    while (true) {
        if (pending.empty()) {
            // The path named a folder already reached (the root, or a
            // link's target ending there): open it as asked.
            return RefuseKernelFileSystem(::openat(folder.get(), ".", flags, mode));
        }
        const std::string name = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        if (name == "." && !last) {
            continue;
        }
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT && (flags & O_CREAT) != 0) {
                return RefuseKernelFileSystem(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW, mode));
            }
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (last && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
                errno = EEXIST;
                return -1;
            }
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            // The folder holding the link is on no kernel file system, so
            // this is an ordinary link: its text is a path to follow.
            char target[PATH_MAX];
            ssize_t length = ::readlinkat(folder.get(), name.c_str(), target, sizeof(target));
            if (length < 0) {
                return -1;
            }
            if (static_cast<std::size_t>(length) == sizeof(target)) {
                errno = ENAMETOOLONG;
                return -1;
            }
            std::string text(target, static_cast<std::size_t>(length));
            if (!text.empty() && text.front() == '/') {
                folder.Reset(OpenRoot());
                if (folder.get() < 0) {
                    return -1;
                }
            }
            PushComponents(text, &pending);
            continue;
        }
        if (last) {
            // O_NOFOLLOW: a link put in the name's place since the look is
            // refused (ELOOP), never followed unchecked.
            return RefuseKernelFileSystem(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW, mode));
        }
        int next = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return -1;
        }
        next = RefuseKernelFileSystem(next);
        if (next < 0) {
            return -1;
        }
        folder.Reset(next);
    }
}

}  // namespace

// Divergence: the platform's file systems have no magic links and no files
// that describe the opener's process; where the host's file system shows
// them (Linux's /proc, /sys, ...), it refuses them with STATUS_ACCESS_DENIED
// (through ELOOP and EACCES), since it opens names for clients with the
// rights of a process that is not theirs.
bool OnKernelFileSystem(int fd)
{
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        return true;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case kConfigfsMagic:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC: return true;
    default: return false;
    }
}

int OpenWithoutMagicLinks(const std::string& path, int flags, mode_t mode, Resolution resolution)
{
    return resolution == Resolution::Kernel ? OpenByKernel(path, flags, mode) : OpenByWalk(path, flags, mode);
}

int OpenWithoutMagicLinks(const std::string& path, int flags, mode_t mode)
{
    if (!kernelLacksOpenat2.load(std::memory_order_relaxed)) {
        int fd = OpenByKernel(path, flags, mode);
        if (fd >= 0 || errno != ENOSYS) {
            return fd;
        }
        kernelLacksOpenat2.store(true, std::memory_order_relaxed);
    }
    return OpenByWalk(path, flags, mode);
}

}  // namespace host::fs
