/*
 * Brings the process-wide platform up in dependency order: clock speed and cache mode, then the
 * drives, then the driver, whose entry routine may already need them. Teardown runs the other way,
 * driver first and drives after.
 */
#include "host/system/machine.h"

#include "host/fs/host_fd.h"
#include "host/fs/drive_map.h"
#include "host/ke/bugcheck.h"
#include "host/ke/system_workers.h"
#include "host/kmdf/driver.h"
#include "host/rtl/status_names.h"
#include "host/test_control.h"

namespace host::system {

Machine::Machine(PDRIVER_INITIALIZE driverEntry, MachineOptions options)
{
    clock::SetSpeedup(options.clockSpeedup);
    fs::SetCacheMode(options.writebackCache ? fs::CacheMode::Writeback : fs::CacheMode::None);

    const std::string systemRoot(fs::kSystemDriveRoot);
    NTSTATUS status = fs::MapDrive(fs::kSystemDriveLetter, systemRoot);
    if (!NT_SUCCESS(status)) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, std::string("cannot map drive ") +
                                                         static_cast<char>(fs::kSystemDriveLetter) + ": to " +
                                                         systemRoot + ": " + FormatStatus(status));
    }
    for (const auto& [letter, folder] : options.drives) {
        status = fs::MapDrive(letter, folder);
        if (!NT_SUCCESS(status)) {
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                     "cannot map a drive to " + folder + ": " + FormatStatus(status));
        }
    }

    // A failed load does not stop construction, so callers must check the status. Without an entry
    // routine the status stays STATUS_SUCCESS while driverLoaded_ is false.
    if (driverEntry != nullptr) {
        loadStatus_ = kmdf::LoadDriver(driverEntry, u"Marovel");
        driverLoaded_ = NT_SUCCESS(loadStatus_);
    }
}

void Machine::UnloadDriver()
{
    if (driverLoaded_) {
        kmdf::UnloadDriver();
        driverLoaded_ = false;
    }
    // Runs even when no driver was loaded.
    workers::Drain();
}

Machine::~Machine()
{
    UnloadDriver();
    fs::UnmapAll();
    // Waits for work queued since the drain in UnloadDriver, which ran before the unmapping.
    workers::Drain();
    // The speedup outlives the object unless reset.
    clock::SetSpeedup(1.0);
}

}  // namespace host::system
