// Driving a mounted disk through the in-process client.
#include "bench/stack_io.h"

#include <stdexcept>
#include <vector>

#include "cli/commands/control_channel.h"
#include "cli/session/host_paths.h"
#include "host/rtl/status_names.h"
#include "io.h"

namespace marovel::bench {
namespace {

// Takes one image through a full cycle on a fixed drive letter: mount, open, write everything,
// read everything, close, unmount. Only the two transfer loops lie between Start() and Stop(), so
// mounting and opening are not in the figures. Each status passes through Check(), which throws on
// the first failure.
void Check(NTSTATUS status, const std::string& what)
{
    if (!NT_SUCCESS(status)) {
        throw std::runtime_error(what + " failed: " + host::FormatStatus(status));
    }
}

}  // namespace

StackIo MeasureStack(client::DeviceClient& client, const std::string& image, const image::ImageKey* key,
                     uint64_t size, uint32_t request)
{
    commands::ControlChannel control(client);
    commands::MountSettings settings;
    settings.imagePath = session::ImageObjectPath(image);
    settings.key = key;
    // The letter B must be free, and it has to agree with the path opened below and with the
    // unmount.
    Check(control.MountDrive(settings, u'B'), "mounting " + image);

    StackIo result;
    client::Handle disk = 0;
    Check(client.Open(u"\\\\.\\B:", GENERIC_READ | GENERIC_WRITE, &disk), "opening the disk");
    std::vector<uint8_t> buffer(request, 0xA5);
    ULONG_PTR information = 0;
    result.write.Start();
    // size should be a multiple of request, since the last request is not shortened.
    for (uint64_t offset = 0; offset < size; offset += request) {
        result.write.Time(request, [&] { Check(client.Write(disk, offset, buffer.data(), request, &information), "a write"); });
    }
    result.write.Stop();
    // Reads follow the complete write pass, so they return data written through the same stack.
    result.read.Start();
    for (uint64_t offset = 0; offset < size; offset += request) {
        result.read.Time(request, [&] { Check(client.Read(disk, offset, buffer.data(), request, &information), "a read"); });
    }
    result.read.Stop();
    // The handle must go before the unmount, so that the disk is no longer in use.
    Check(client.Close(disk), "closing the disk");
    Check(control.UnmountDrive(u'B'), "unmounting");
    return result;
}

}  // namespace marovel::bench
