// Driving a mounted disk through a client.
#include "bench/stack_disk.h"

#include <stdexcept>

#include "cli/commands/control_channel.h"
#include "cli/naming/host_paths.h"
#include "host/client/text.h"
#include "io.h"

namespace marovel::bench {
namespace {

// Mounts an image as a drive through the client, opens that drive as a raw disk and sends it a
// workload's reads or writes one after another. The constructor mounts and then opens, and the
// destructor undoes the two in reverse order. Both run methods share the handle and buffer_, so a
// request must fit in the buffer and each thread needs a disk object of its own. A failing status
// becomes an exception that names the step.
void Check(NTSTATUS status, const std::string& what)
{
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error(what + " failed: " + host::client::FormatStatus(status));
    }
}

}  // namespace

StackDisk::StackDisk(backend::Backend& client, const std::string& image, const image::ImageKey* key, char16_t letter,
                     int otherPid)
    : client_(client), letter_(letter), otherPid_(otherPid), buffer_(1u << 20)
{
    commands::ControlChannel control(client_);
    commands::MountSettings settings;
    settings.imagePath = naming::ImageObjectPath(image);
    settings.key = key;
    Check(control.MountDrive(settings, letter_), "mounting " + image);
    // For the letter X this builds \\.\X:, which names the drive itself and not a file on it, so
    // the offsets are those of the disk.
    std::u16string path = u"\\\\.\\";
    path += letter_;
    path += u':';
    NTSTATUS status = client_.Open(path, GENERIC_READ | GENERIC_WRITE, &disk_);
    if (!NT_SUCCESS(status)) {
        // The destructor does not run for an object whose constructor throws, so the mount has to
        // be undone here before Check raises the error.
        control.UnmountDrive(letter_);
        Check(status, "opening the disk");
    }
}

StackDisk::~StackDisk()
{
    // An exception leaving a destructor would end the program, so it stops here. The handle is
    // closed first, so that the drive is no longer in use by this object when it is unmounted.
    try {
        client_.Close(disk_);
        commands::ControlChannel(client_).UnmountDrive(letter_);
    } catch (const std::exception&) {
        // The daemon went away first; its disks went with it.
    }
}

void StackDisk::RunUntimed(const Workload& workload)
{
    ULONG_PTR information = 0;
    for (uint64_t offset : workload.offsets) {
        NTSTATUS status = workload.write ? client_.Write(disk_, offset, buffer_.data, workload.request, &information)
                                         : client_.Read(disk_, offset, buffer_.data, workload.request, &information);
        Check(status, workload.write ? "a write" : "a read");
    }
}

Measurement StackDisk::Run(const Workload& workload)
{
    Measurement m;
    ULONG_PTR information = 0;
    m.Start(otherPid_);
    for (uint64_t offset : workload.offsets) {
        m.Time(workload.request, [&] {
            NTSTATUS status = workload.write
                                  ? client_.Write(disk_, offset, buffer_.data, workload.request, &information)
                                  : client_.Read(disk_, offset, buffer_.data, workload.request, &information);
            Check(status, workload.write ? "a write" : "a read");
        });
    }
    m.Stop();
    return m;
}

}  // namespace marovel::bench
