// A hostile client of the daemon, run by the end-to-end tests as an ordinary
// user: it asks for what once stopped the host (mounts of a FIFO, of
// character devices and of the host drive itself, a device control on a
// host file's handle opened with no access) and for another user's disk,
// and prints one line per attempt, "<attempt> 0x<status>", in order.
//
//     marovel_hostile_client SOCKET FIFO_PATH OTHER_DISK_DEVICE
//
// A request the daemon never answers would hang the test: an alarm ends the
// client first, and the test sees it killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/backend/daemon_backend.h"
#include "control/marovel_public.h"
#include "host/rtl/utf16.h"

namespace {

using marovel::backend::DaemonBackend;
using marovel::backend::Handle;

constexpr unsigned kDeadlineSeconds = 60;

void Report(const char* attempt, NTSTATUS status)
{
    std::printf("%s 0x%08X\n", attempt, static_cast<unsigned>(status));
    std::fflush(stdout);
}

// \??\C:\<path> for an absolute host path.
std::u16string HostDrivePath(const std::string& hostPath)
{
    std::u16string path = u"\\??\\C:";
    for (char16_t c : host::FromUtf8(hostPath)) {
        path.push_back(c == u'/' ? u'\\' : c);
    }
    return path;
}

NTSTATUS MountDrive(DaemonBackend& client, Handle control, const std::u16string& imagePath)
{
    MAROVEL_DRIVE_MOUNT_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    request.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    request.DriveLetter = u'H';
    std::memcpy(request.ImagePath, imagePath.data(),
                std::min(imagePath.size(), size_t{MAROVEL_PATH_CHARS - 1}) * sizeof(WCHAR));
    ULONG_PTR information = 0;
    return client.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request), nullptr, 0,
                                  &information);
}

// Opens `path` with `access`; when it opens, sends a device control that
// asks for no access, and closes it.
void OpenAndControl(DaemonBackend& client, const char* attempt, const std::u16string& path, ACCESS_MASK access)
{
    Handle handle = 0;
    NTSTATUS status = client.Open(path, access, &handle);
    Report(attempt, status);
    if (NT_SUCCESS(status)) {
        ULONG_PTR information = 0;
        uint8_t output[64];
        Report((std::string(attempt) + "-control").c_str(),
               client.DeviceIoControl(handle, CTL_CODE(FILE_DEVICE_DISK, 0, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                                      0, output, sizeof(output), &information));
        Report((std::string(attempt) + "-close").c_str(), client.Close(handle));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKET FIFO_PATH OTHER_DISK_DEVICE\n", argv[0]);
        return 2;
    }
    alarm(kDeadlineSeconds);
    try {
        DaemonBackend client(argv[1]);
        Handle control = 0;
        NTSTATUS status = client.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control);
        Report("open-control", status);
        if (!NT_SUCCESS(status)) {
            return 1;
        }
        Report("mount-fifo", MountDrive(client, control, HostDrivePath(argv[2])));
        Report("mount-dev-zero", MountDrive(client, control, u"\\??\\C:\\dev\\zero"));
        Report("mount-dev-null", MountDrive(client, control, u"\\??\\C:\\dev\\null"));
        Report("mount-host-drive", MountDrive(client, control, u"\\??\\C:"));
        OpenAndControl(client, "open-host-root", u"\\??\\C:\\", 0);
        OpenAndControl(client, "open-host-drive", u"\\??\\C:", 0);
        OpenAndControl(client, "open-dev-null", u"\\??\\C:\\dev\\null", GENERIC_READ);
        OpenAndControl(client, "open-fifo", HostDrivePath(argv[2]), GENERIC_READ);
        OpenAndControl(client, "open-other-disk", host::FromUtf8(argv[3]), GENERIC_READ | GENERIC_WRITE);
        // Still served after all of it.
        uint8_t version[2] = {};
        ULONG_PTR information = 0;
        Report("version", client.DeviceIoControl(control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, version,
                                                 sizeof(version), &information));
        Report("close-control", client.Close(control));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
