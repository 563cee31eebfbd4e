// Drive letters over host folders: the host file system's driver object, its
// volume devices and their \GLOBAL?? links. One lock over the mappings; the
// driver object is made with the first mapping and deleted by UnmapAll.
#include "host/fs/drive_map.h"

#include <sys/stat.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "host/fs/host_fd.h"
#include "host/fs/volume.h"
#include "host/io/device_objects.h"
#include "host/io/driver_objects.h"
#include "host/io/symbolic_links.h"
#include "host/ke/irql.h"
#include "host/rtl/errno_status.h"

namespace host::fs {
namespace {

constexpr std::u16string_view kDriverName = u"\\FileSystem\\HostFs";

struct Mapping {
    std::string folder;
    PDEVICE_OBJECT device = nullptr;
    std::uint64_t generation = 0;
};

struct DriveTable {
    std::mutex lock;
    PDRIVER_OBJECT driver = nullptr;
    // Set by the driver entry while IoCreateDriver runs under `lock`.
    PDRIVER_OBJECT initialising = nullptr;
    std::map<char16_t, Mapping> mappings;
    std::uint64_t generations = 0;
};

DriveTable& Table()
{
    // Never destroyed: requests may reach a volume while the process exits.
    static DriveTable* table = new DriveTable;
    return *table;
}

std::u16string DeviceName(char16_t letter)
{
    return std::u16string(u"\\Device\\HostVolume") + letter;
}

std::u16string LinkName(char16_t letter)
{
    return std::u16string(u"\\GLOBAL??\\") + letter + u":";
}

UNICODE_STRING Counted(std::u16string& text)
{
    UNICODE_STRING counted;
    counted.Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    counted.MaximumLength = counted.Length;
    counted.Buffer = text.data();
    return counted;
}

// Removes the mapping's link and device. Called with the table's lock held.
void RemoveVolume(char16_t letter, const Mapping& mapping)
{
    host::io::DeleteSymbolicLink(LinkName(letter));
    host::io::DeleteDevice(mapping.device);
}

NTSTATUS EnsureDriver(DriveTable& table)
{
    if (table.driver != nullptr) {
        return STATUS_SUCCESS;
    }
    table.initialising = nullptr;
    NTSTATUS status = host::io::CreateDriver(kDriverName, HostFsDriverEntry);
    if (NT_SUCCESS(status)) {
        table.driver = table.initialising;
    }
    table.initialising = nullptr;
    return status;
}

}  // namespace

NTSTATUS MapDrive(char16_t letter, const std::string& hostFolder)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "host::fs::MapDrive");
    if (letter >= u'a' && letter <= u'z') {
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    }
    if (letter < u'A' || letter > u'Z') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    char resolved[PATH_MAX];
    if (::realpath(hostFolder.c_str(), resolved) == nullptr) {
        return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : StatusFromErrno(errno);
    }
    struct stat st {};
    if (::stat(resolved, &st) != 0) {
        return StatusFromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return STATUS_NOT_A_DIRECTORY;
    }

    DriveTable& table = Table();
    std::lock_guard guard(table.lock);
    if (table.mappings.count(letter) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    NTSTATUS status = EnsureDriver(table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string deviceName = DeviceName(letter);
    UNICODE_STRING deviceString = Counted(deviceName);
    PDEVICE_OBJECT device = nullptr;
    status = host::io::CreateDevice(table.driver, sizeof(VolumeExtension), &deviceString, FILE_DEVICE_DISK_FILE_SYSTEM,
                                    0, FALSE, nullptr, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const std::uint64_t generation = ++table.generations;
    new (device->DeviceExtension) VolumeExtension{letter, generation};
    // Neither buffered nor direct I/O: transfers reach the file system with
    // the requester's own buffer. The sector size is the floor of what
    // O_DIRECT asks on the host; a file on a device with larger sectors
    // reports its own through its alignment information and enforces it.
    device->Flags &= ~(DO_BUFFERED_IO | DO_DIRECT_IO);
    device->SectorSize = kDefaultSectorSize;
    device->AlignmentRequirement = kDefaultSectorSize - 1;
    status = host::io::CreateSymbolicLink(LinkName(letter), deviceName);
    if (!NT_SUCCESS(status)) {
        host::io::DeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    table.mappings[letter] = Mapping{resolved, device, generation};
    return STATUS_SUCCESS;
}

void UnmapDrive(char16_t letter)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "host::fs::UnmapDrive");
    if (letter >= u'a' && letter <= u'z') {
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    }
    DriveTable& table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.mappings.find(letter);
    if (found == table.mappings.end()) {
        return;
    }
    RemoveVolume(found->first, found->second);
    table.mappings.erase(found);
}

void UnmapAll()
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "host::fs::UnmapAll");
    DriveTable& table = Table();
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard guard(table.lock);
        for (const auto& [letter, mapping] : table.mappings) {
            RemoveVolume(letter, mapping);
        }
        table.mappings.clear();
        driver = table.driver;
        table.driver = nullptr;
    }
    // Not under the lock: the unload routine takes it.
    if (driver != nullptr) {
        host::io::DeleteDriver(driver);
    }
}

bool FolderOfVolume(PDEVICE_OBJECT device, std::string* folder)
{
    const auto* extension = static_cast<const VolumeExtension*>(device->DeviceExtension);
    DriveTable& table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.mappings.find(extension->letter);
    if (found == table.mappings.end() || found->second.generation != extension->generation) {
        return false;
    }
    *folder = found->second.folder;
    return true;
}

void RecordHostFsDriver(PDRIVER_OBJECT driver)
{
    // Runs inside CreateDriver, on the thread of MapDrive, which holds the
    // lock already.
    Table().initialising = driver;
}

PDRIVER_OBJECT HostFsDriver()
{
    DriveTable& table = Table();
    std::lock_guard guard(table.lock);
    return table.driver;
}

void HostFsUnload(PDRIVER_OBJECT driver)
{
    DriveTable& table = Table();
    std::lock_guard guard(table.lock);
    if (table.driver != driver) {
        return;
    }
    for (const auto& [letter, mapping] : table.mappings) {
        RemoveVolume(letter, mapping);
    }
    table.mappings.clear();
    table.driver = nullptr;
}

}  // namespace host::fs
