// nbdkit-marovel-plugin: a mounted Marovel disk as an NBD export.
//
//   nbdkit marovel target=E: [socket=PATH] [connections=N]
//
// The plugin is a client of the Marovel daemon like the marovel command, and
// acts with the rights of the user running nbdkit. Callbacks come from
// nbdkit's threads in parallel; the export's state is one DiskExport made
// once the configuration is complete.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/backend/daemon_backend.h"
#include "cli/naming/drive_letter.h"
#include "host/client/text.h"
#include "nbd/disk_export.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using marovel::nbd::DiskExport;
using marovel::nbd::ExportSettings;
using marovel::nbd::Outcome;

std::string target;
std::string socketPath;
size_t connections = 4;
std::unique_ptr<DiskExport> exported;

// A drive letter (E, E:, E:\) names \\.\E: ; a mount point name loses its
// final backslash; any other path (\??\MarovelDisk_data, \Device\...) is
// opened as given.
std::u16string DevicePathOf(const std::string& text)
{
    if (std::optional<char> letter = marovel::naming::DriveLetterOf(text)) {
        return std::u16string(u"\\\\.\\") + static_cast<char16_t>(*letter) + u":";
    }
    std::u16string path = host::client::FromUtf8(text);
    if (path.size() > 4 && path.rfind(u"\\??\\", 0) == 0 && path.back() == u'\\') {
        path.pop_back();
    }
    return path;
}

// Logs through nbdkit (standard error or syslog, as nbdkit was told) and
// sets the errno the client is sent.
int Fail(const char* what, uint64_t offset, uint32_t count, const Outcome& outcome)
{
    DiskExport::FailureReport report = exported->ReportFailure(what, offset, count, outcome);
    if (!report.line.empty()) {
        nbdkit_error("marovel: %s", report.line.c_str());
    }
    nbdkit_set_error(report.error);
    return -1;
}

int Config(const char* key, const char* value)
{
    if (std::strcmp(key, "target") == 0) {
        target = value;
        return 0;
    }
    if (std::strcmp(key, "socket") == 0) {
        socketPath = value;
        return 0;
    }
    if (std::strcmp(key, "connections") == 0) {
        char* end = nullptr;
        unsigned long count = std::strtoul(value, &end, 10);
        if (end == value || *end != '\0' || count < 1 || count > 16) {
            nbdkit_error("marovel: connections takes a number from 1 to 16, not '%s'", value);
            return -1;
        }
        connections = count;
        return 0;
    }
    nbdkit_error("marovel: unknown parameter '%s' (the plugin takes target=, socket= and connections=)", key);
    return -1;
}

int ConfigComplete()
{
    if (target.empty()) {
        nbdkit_error("marovel: give the disk to export: target=E: or target=\\??\\MarovelDisk_NAME\\");
        return -1;
    }
    return 0;
}

// Before nbdkit serves anyone: the disk must exist and open for this user,
// so a wrong target or a refused user fails the export at once.
int GetReady()
{
    ExportSettings settings;
    settings.socket = socketPath.empty() ? marovel::backend::DefaultClientSocket() : socketPath;
    settings.devicePath = DevicePathOf(target);
    settings.display = target;
    settings.connections = connections;
    Outcome outcome;
    try {
        outcome = DiskExport::Probe(settings, &exported);
    } catch (const std::exception& error) {
        nbdkit_error("marovel: %s", error.what());
        return -1;
    }
    if (!outcome.transport.empty()) {
        nbdkit_error("marovel: %s", outcome.transport.c_str());
        return -1;
    }
    if (!outcome.ok()) {
        const char* why = outcome.status == STATUS_ACCESS_DENIED
                              ? "; only the user who mounted a disk and administrators may open it"
                          : outcome.status == STATUS_OBJECT_NAME_NOT_FOUND || outcome.status == STATUS_NO_SUCH_DEVICE
                              ? "; no such disk is mounted for this user (see 'marovel list')"
                              : "";
        nbdkit_error("marovel: cannot open %s: %s%s", target.c_str(),
                     host::client::FormatStatus(outcome.status).c_str(), why);
        return -1;
    }
    nbdkit_debug("marovel: %s is %llu bytes, %s", target.c_str(), static_cast<unsigned long long>(exported->size()),
                 exported->diskWritable() ? "writable" : "read-only");
    return 0;
}

void* Open(int readOnly)
{
    Outcome outcome;
    try {
        exported->StartServing(readOnly != 0);
        // Every daemon connection is made now, to the daemon that was
        // probed, and none later: a connection made lazily after that
        // daemon stopped could reach a new daemon on the same socket that
        // has another disk under the same name.
        outcome = exported->ConnectAll();
    } catch (const std::exception& error) {
        nbdkit_error("marovel: %s", error.what());
        return nullptr;
    }
    if (!outcome.ok()) {
        nbdkit_error("marovel: cannot make the export's %zu connections to the daemon: %s", connections,
                     outcome.transport.empty() ? host::client::FormatStatus(outcome.status).c_str()
                                               : outcome.transport.c_str());
        return nullptr;
    }
    // Every NBD connection shares the one export; nbdkit needs a non-null
    // handle.
    return exported.get();
}

int64_t GetSize(void*)
{
    return static_cast<int64_t>(exported->size());
}

int CanWrite(void*)
{
    return exported->writable() ? 1 : 0;
}

int CanFlush(void*)
{
    return exported->writable() ? 1 : 0;
}

int CanFua(void*)
{
    return exported->writable() ? NBDKIT_FUA_EMULATE : NBDKIT_FUA_NONE;
}

int CanTrim(void*)
{
    return 0;
}

// Every connection sees the others' completed writes (nothing is cached
// here) and a flush on any of them syncs the whole image.
int CanMultiConn(void*)
{
    return 1;
}

int BlockSize(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum)
{
    *minimum = marovel::nbd::kBlockSize;
    *preferred = marovel::nbd::kBlockSize;
    *maximum = exported->maxTransfer();
    return 0;
}

// No exception may cross into nbdkit: one that is not a lost daemon (those
// are outcomes already) fails the request.
template <typename Call>
int Serve(const char* what, uint64_t offset, uint32_t count, Call call)
{
    try {
        Outcome outcome = call();
        return outcome.ok() ? 0 : Fail(what, offset, count, outcome);
    } catch (const std::bad_alloc&) {
        return Fail(what, offset, count, Outcome{STATUS_NO_MEMORY, {}});
    } catch (const std::exception& error) {
        return Fail(what, offset, count, Outcome{STATUS_DEVICE_NOT_READY, error.what()});
    }
}

int PRead(void*, void* buffer, uint32_t count, uint64_t offset, uint32_t)
{
    return Serve("read", offset, count, [&] { return exported->Read(offset, count, buffer); });
}

int PWrite(void*, const void* buffer, uint32_t count, uint64_t offset, uint32_t)
{
    // FUA is emulated: nbdkit calls Flush after a write that asks for it.
    return Serve("write", offset, count, [&] { return exported->Write(offset, count, buffer); });
}

int Flush(void*, uint32_t)
{
    return Serve("flush", 0, 0, [] { return exported->Flush(); });
}

void Unload()
{
    exported.reset();
}

struct nbdkit_plugin MakePlugin()
{
    struct nbdkit_plugin plugin {};
    plugin.name = "marovel";
    plugin.longname = "Marovel virtual disk";
    plugin.version = "1.0";
    plugin.description = "serves a disk mounted by the Marovel daemon";
    plugin.unload = Unload;
    plugin.config = Config;
    plugin.config_complete = ConfigComplete;
    plugin.config_help =
        "target=<DISK>     (required) E:, \\??\\MarovelDisk_NAME\\ or \\Device\\MarovelDiskVolumeN\n"
        "socket=<PATH>     the daemon's socket (default: as the marovel command)\n"
        "connections=<N>   daemon connections for requests in flight (1-16, default 4)";
    plugin.magic_config_key = "target";
    plugin.get_ready = GetReady;
    plugin.open = Open;
    plugin.get_size = GetSize;
    plugin.can_write = CanWrite;
    plugin.can_flush = CanFlush;
    plugin.can_fua = CanFua;
    plugin.can_trim = CanTrim;
    plugin.can_multi_conn = CanMultiConn;
    plugin.block_size = BlockSize;
    plugin.pread = PRead;
    plugin.pwrite = PWrite;
    plugin.flush = Flush;
    plugin.errno_is_preserved = 0;
    return plugin;
}

struct nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
