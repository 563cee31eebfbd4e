// The disk as a FUSE file, on libfuse's low-level interface: one folder
// (the mount's root, inode 1) holding one file (inode 2). Requests come
// from libfuse's worker threads in parallel; each takes a daemon
// connection of the export's pool for its time, and the pool holds as many
// connections as there are workers, so no worker waits for another's.
#define FUSE_USE_VERSION 314
#include "cli/open/disk_file.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/client/text.h"
#include "nbd/disk_export.h"

namespace marovel::open {
namespace {

constexpr fuse_ino_t kFolderInode = FUSE_ROOT_ID;
constexpr fuse_ino_t kFileInode = 2;
// Neither the file's size nor its attributes change while it is served.
constexpr double kAttributeLife = 86400.0;
// The largest request the kernel may send; libfuse's buffer holds it.
constexpr unsigned kLargestTransfer = 1u << 20;

struct Served {
    DiskFileSettings settings;
    std::unique_ptr<nbd::DiskExport> exported;
    uint64_t length = 0;  // the file's size
    bool writable = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Served& ServedOf(fuse_req_t request)
{
    return *static_cast<Served*>(fuse_req_userdata(request));
}

// Says why a request failed on standard error (the open's log) and gives
// the errno the caller gets.
int ErrorFor(Served& served, const char* what, uint64_t offset, size_t length, const nbd::Outcome& outcome)
{
    nbd::DiskExport::FailureReport report = served.exported->ReportFailure(what, offset, length, outcome);
    if (!report.line.empty()) {
        std::fprintf(stderr, "marovel disk file: %s\n", report.line.c_str());
    }
    return report.error;
}

struct stat AttributesOf(const Served& served, fuse_ino_t inode)
{
    struct stat attributes {};
    attributes.st_ino = inode;
    attributes.st_uid = served.uid;
    attributes.st_gid = served.gid;
    if (inode == kFolderInode) {
        attributes.st_mode = S_IFDIR | 0500;
        attributes.st_nlink = 2;
    } else {
        attributes.st_mode = S_IFREG | (served.writable ? 0600 : 0400);
        attributes.st_nlink = 1;
        attributes.st_size = static_cast<off_t>(served.length);
        attributes.st_blksize = nbd::kBlockSize;
        attributes.st_blocks = static_cast<blkcnt_t>(served.length / 512);
    }
    return attributes;
}

void Init(void* userdata, fuse_conn_info* connection)
{
    (void)userdata;
    connection->max_write = kLargestTransfer;
    // A loop device's direct I/O on the file stays asynchronous.
    if ((connection->capable & FUSE_CAP_ASYNC_DIO) != 0) {
        connection->want |= FUSE_CAP_ASYNC_DIO;
    }
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    Served& served = ServedOf(request);
    if (parent != kFolderInode || std::strcmp(name, kDiskFileName) != 0) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = kFileInode;
    entry.attr = AttributesOf(served, kFileInode);
    entry.attr_timeout = kAttributeLife;
    entry.entry_timeout = kAttributeLife;
    fuse_reply_entry(request, &entry);
}

void GetAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file)
{
    (void)file;
    if (inode != kFolderInode && inode != kFileInode) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat attributes = AttributesOf(ServedOf(request), inode);
    fuse_reply_attr(request, &attributes, kAttributeLife);
}

// A disk keeps its size, owner and mode: only a size that is the size
// already (a tool's ftruncate to it) and times, which the file does not
// keep, are taken.
void SetAttributes(fuse_req_t request, fuse_ino_t inode, struct stat* wanted, int which, fuse_file_info* file)
{
    (void)file;
    Served& served = ServedOf(request);
    if (inode != kFileInode) {
        fuse_reply_err(request, EPERM);
        return;
    }
    if ((which & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        fuse_reply_err(request, EPERM);
        return;
    }
    if ((which & FUSE_SET_ATTR_SIZE) != 0 && static_cast<uint64_t>(wanted->st_size) != served.length) {
        fuse_reply_err(request, served.writable ? EPERM : EROFS);
        return;
    }
    const struct stat attributes = AttributesOf(served, inode);
    fuse_reply_attr(request, &attributes, kAttributeLife);
}

void ReadFolder(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* file)
{
    (void)file;
    Served& served = ServedOf(request);
    if (inode != kFolderInode) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    const struct {
        const char* name;
        fuse_ino_t inode;
    } entries[] = {{".", kFolderInode}, {"..", kFolderInode}, {kDiskFileName, kFileInode}};
    for (off_t at = offset; at < static_cast<off_t>(std::size(entries)); ++at) {
        const struct stat attributes = AttributesOf(served, entries[at].inode);
        const size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, entries[at].name,
                                                &attributes, at + 1);
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file)
{
    Served& served = ServedOf(request);
    if (inode != kFileInode) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    if ((file->flags & O_ACCMODE) != O_RDONLY && !served.writable) {
        fuse_reply_err(request, EROFS);
        return;
    }
    // No page cache for the file: the file system above has its own, and a
    // write the daemon has not taken would be lost with this process.
    file->direct_io = 1;
    file->keep_cache = 0;
    fuse_reply_open(request, file);
}

// The part of [offset, offset + length) inside the file.
size_t InsideFile(const Served& served, off_t offset, size_t length)
{
    const uint64_t at = static_cast<uint64_t>(offset);
    if (offset < 0 || at >= served.length) {
        return 0;
    }
    return static_cast<size_t>(std::min<uint64_t>(length, served.length - at));
}

void Read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* file)
{
    (void)inode;
    (void)file;
    Served& served = ServedOf(request);
    const size_t length = InsideFile(served, offset, size);
    if (length == 0) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    // Each worker thread keeps its buffer: no allocation per request.
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < length) {
        buffer.resize(length);
    }
    const uint64_t at = served.settings.offset + static_cast<uint64_t>(offset);
    const nbd::Outcome outcome = served.exported->Read(at, static_cast<uint32_t>(length), buffer.data());
    if (!outcome.ok()) {
        fuse_reply_err(request, ErrorFor(served, "read", at, length, outcome));
        return;
    }
    fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), length);
}

void Write(fuse_req_t request, fuse_ino_t inode, const char* bytes, size_t size, off_t offset, fuse_file_info* file)
{
    (void)inode;
    (void)file;
    Served& served = ServedOf(request);
    if (!served.writable) {
        fuse_reply_err(request, EROFS);
        return;
    }
    const size_t length = InsideFile(served, offset, size);
    if (length == 0) {
        // Past the end of a disk, as a block device answers.
        fuse_reply_err(request, size == 0 ? 0 : ENOSPC);
        return;
    }
    const uint64_t at = served.settings.offset + static_cast<uint64_t>(offset);
    const nbd::Outcome outcome = served.exported->Write(at, static_cast<uint32_t>(length), bytes);
    if (!outcome.ok()) {
        fuse_reply_err(request, ErrorFor(served, "write", at, length, outcome));
        return;
    }
    fuse_reply_write(request, length);
}

// fsync, and flush (which each close of the file sends): the daemon's
// flush of the disk, so the image holds what was written.
void FlushDisk(fuse_req_t request)
{
    Served& served = ServedOf(request);
    if (!served.writable) {
        fuse_reply_err(request, 0);
        return;
    }
    const nbd::Outcome outcome = served.exported->Flush();
    fuse_reply_err(request, outcome.ok() ? 0 : ErrorFor(served, "flush", 0, 0, outcome));
}

void Flush(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file)
{
    (void)inode;
    (void)file;
    FlushDisk(request);
}

void Fsync(fuse_req_t request, fuse_ino_t inode, int dataOnly, fuse_file_info* file)
{
    (void)inode;
    (void)dataOnly;
    (void)file;
    FlushDisk(request);
}

fuse_lowlevel_ops Operations()
{
    fuse_lowlevel_ops ops{};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.getattr = GetAttributes;
    ops.setattr = SetAttributes;
    ops.readdir = ReadFolder;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.fsync = Fsync;
    return ops;
}

// Reaches the disk: its size, writability, and every connection.
bool Prepare(Served& served)
{
    const DiskFileSettings& settings = served.settings;
    nbd::ExportSettings exportSettings;
    exportSettings.socket = settings.daemonSocket;
    exportSettings.devicePath = settings.devicePath;
    exportSettings.display = settings.display;
    exportSettings.connections = settings.connections;
    nbd::Outcome outcome = nbd::DiskExport::Probe(exportSettings, &served.exported);
    if (outcome.ok()) {
        served.exported->StartServing(settings.readOnly);
        outcome = served.exported->ConnectAll();
    }
    if (!outcome.ok()) {
        std::fprintf(stderr, "marovel disk file: cannot open %s: %s\n", settings.display.c_str(),
                     outcome.transport.empty() ? host::client::FormatStatus(outcome.status).c_str()
                                               : outcome.transport.c_str());
        return false;
    }
    const uint64_t size = served.exported->size();
    if (settings.offset > size || (settings.length != 0 && settings.length > size - settings.offset)) {
        std::fprintf(stderr, "marovel disk file: %llu bytes at %llu lie outside %s (%llu bytes)\n",
                     static_cast<unsigned long long>(settings.length), static_cast<unsigned long long>(settings.offset),
                     settings.display.c_str(), static_cast<unsigned long long>(size));
        return false;
    }
    served.length = settings.length != 0 ? settings.length : size - settings.offset;
    served.writable = served.exported->writable();
    served.uid = getuid();
    served.gid = getgid();
    return true;
}

}  // namespace

int ServeDiskFile(const DiskFileSettings& settings)
{
    Served served;
    served.settings = settings;
    if (!Prepare(served)) {
        return 1;
    }
    // nodev, nosuid: nothing on this mount is a device or runs as another
    // user; fusermount3 insists for an ordinary user, and root asks. A
    // read-only file lies on a read-only mount. default_permissions: the
    // kernel checks the file's mode, so the owner alone opens it.
    std::string options = "fsname=marovel,subtype=marovel,nodev,nosuid,default_permissions";
    if (!served.writable) {
        options += ",ro";
    }
    std::vector<std::string> words = {"marovel", "-o", options};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = Operations();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &served);
    if (session == nullptr) {
        std::fprintf(stderr, "marovel disk file: libfuse refused the session\n");
        return 1;
    }
    int result = 1;
    if (fuse_set_signal_handlers(session) != 0) {
        std::fprintf(stderr, "marovel disk file: cannot take the signals\n");
        goto DestroySession;
    }
    if (fuse_session_mount(session, settings.folder.c_str()) != 0) {
        std::fprintf(stderr, "marovel disk file: cannot mount on %s\n", settings.folder.c_str());
        goto RemoveHandlers;
    }
    {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(settings.connections));
        fuse_loop_cfg_set_idle_threads(config, static_cast<unsigned>(settings.connections));
        result = fuse_session_loop_mt(session, config) == 0 ? 0 : 1;
        fuse_loop_cfg_destroy(config);
    }
    fuse_session_unmount(session);
RemoveHandlers:
    fuse_remove_signal_handlers(session);
DestroySession:
    fuse_session_destroy(session);
    return result;
}

}  // namespace marovel::open
