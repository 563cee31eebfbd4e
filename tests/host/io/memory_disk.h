// A disk for the raw-volume tests: a device of the WDM test driver, of type
// FILE_DEVICE_DISK, whose reads and writes are served from memory and which
// answers one device control with its size. It records what the last request
// it served looked like, so tests can see what a volume passed down.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "io.h"
#include "test_driver.h"

namespace host::test {

// The disk's device control: its size in 8 bytes, for read access.
constexpr ULONG kIoctlDiskSize = CTL_CODE(FILE_DEVICE_DISK, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS);

class MemoryDisk {
public:
    // `ioFlags`: DO_DIRECT_IO, DO_BUFFERED_IO or neither.
    MemoryDisk(TestDriver& driver, const std::u16string& name, ULONG ioFlags = DO_DIRECT_IO, size_t bytes = 64 * 1024);

    PDEVICE_OBJECT object() const { return device_.object(); }
    int Calls(UCHAR major) const { return device_.Calls(major); }
    void Delete() { device_.Delete(); }

    std::vector<unsigned char> Contents(size_t offset, size_t length);

    // The last request the disk served.
    struct Seen {
        UCHAR major = 0;
        PFILE_OBJECT file = nullptr;
        bool mdl = false;           // the data came by MDL
        bool systemBuffer = false;  // the data came in a system buffer
    };
    Seen last();

private:
    NTSTATUS Transfer(PIRP irp, bool write);
    NTSTATUS Control(PIRP irp);
    void Record(PIRP irp);

    TestDevice device_;
    ULONG ioFlags_;
    std::mutex lock_;
    std::vector<unsigned char> storage_;
    Seen last_;
};

}  // namespace host::test
