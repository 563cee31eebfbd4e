// The shutdown sweep. Every disk is unmounted by its mount point name,
// which finds drive-letter disks (\??\E:\) as well as volumes.
#include "cli/daemon/shutdown_sweep.h"

#include <unistd.h>

#include <cstring>

#include "cli/serving/served_client.h"
#include "control/marovel_public.h"
#include "host/client/text.h"

namespace marovel::daemon {

// Returns one outcome for each disk listed at the start, in list order, and nothing when no disk
// is mounted. A failed unmount is recorded and the loop goes on to the next disk.
std::vector<SweepOutcome> UnmountEverything(serving::ServingHub& hub)
{
    serving::ServedClient system(hub, host::client::System(),
                                 serving::PeerInfo{static_cast<uint32_t>(getpid()), static_cast<uint32_t>(geteuid()),
                                                   static_cast<uint32_t>(getegid()), "SYSTEM"});
    std::vector<SweepOutcome> outcomes;
    std::vector<protocol::MountRecord> mounts = system.ListMounts();
    if (mounts.empty()) {
        return outcomes;
    }
    host::client::Handle control = 0;
    NTSTATUS opened = system.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control, 3);
    for (const protocol::MountRecord& mount : mounts) {
        // The outcome starts with the status of the open. If that failed, no unmount is tried and
        // each disk reports the open's error.
        SweepOutcome outcome{mount.mountPoint, mount.image, opened};
        if (NT_SUCCESS(opened)) {
            MAROVEL_VOLUME_UNMOUNT_REQUEST request;
            // Zeroing also ends the name: the copy below stops at MAROVEL_PATH_CHARS - 1 units, so
            // at least one NUL is left after it.
            std::memset(&request, 0, sizeof(request));
            request.Size = MAROVEL_VOLUME_UNMOUNT_SIZE;
            std::u16string name = host::client::FromUtf8(mount.mountPoint);
            std::memcpy(request.MountPoint, name.data(),
                        std::min<size_t>(name.size(), MAROVEL_PATH_CHARS - 1) * sizeof(char16_t));
            ULONG_PTR information = 0;
            outcome.status = system.DeviceIoControl(control, IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request),
                                                    nullptr, 0, &information);
        }
        outcomes.push_back(std::move(outcome));
    }
    // Only a handle that was really opened is closed.
    if (NT_SUCCESS(opened)) {
        system.Close(control);
    }
    return outcomes;
}

}  // namespace marovel::daemon
