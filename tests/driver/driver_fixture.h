// Fixtures for the driver's tests: a machine with the driver loaded, clients
// with identities, temporary images, and the wire records a client sends.
// Teardown asks the pool, the framework, CNG, the file system and the
// handle tables what is left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/marovel_public.h"
#include "host/client/client.h"
#include "host/security/identity.h"
#include "host/system/machine.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {

using host::client::Handle;
using host::client::Process;

// The uid the ordinary-user tests act as ("nobody" on Debian).
constexpr uid_t kUserUid = 65534;
constexpr gid_t kUserGid = 65534;

host::security::IdentityPtr OrdinaryUser(uid_t uid = kUserUid, gid_t gid = kUserGid);
host::security::IdentityPtr Admin();

// An image file in a temporary folder, removed with the fixture.
struct Image {
    std::filesystem::path hostPath;
    std::u16string ntPath;  // \??\C:\... as a client passes it
};

struct Key {
    uint8_t aes[16];
    uint8_t seed[16];
};
// Registers its key and seed with the pool's secret scan, which DriverTest
// arms for every test.
Key TestKey(uint8_t salt = 0);

// Wire records, filled as a client fills them.
MAROVEL_DRIVE_MOUNT_REQUEST DriveMountRequest(char16_t letter, const std::u16string& imagePath, ULONG flags = 0,
                                              uint64_t dataOffset = 0, uint64_t length = 0, const Key* key = nullptr,
                                              const char16_t* name = nullptr);
MAROVEL_VOLUME_MOUNT_REQUEST VolumeMountRequest(const std::u16string& imagePath, uint64_t dataOffset = 0,
                                                uint64_t length = 0, const Key* key = nullptr,
                                                const char16_t* name = nullptr);
MAROVEL_DRIVE_UNMOUNT_REQUEST DriveUnmountRequest(char16_t letter);
MAROVEL_VOLUME_UNMOUNT_REQUEST VolumeUnmountRequest(const std::u16string& mountPoint);

struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
};

// A machine with the driver loaded, an ordinary user's and the system's
// control handles, and the leak checks at teardown.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Ends the machine early (tests of loading and unloading).
    void ShutDown();

    Image MakeImage(uint64_t size, const std::string& name = "disk.img", uint8_t fill = 0);
    std::vector<uint8_t> ReadHostFile(const Image& image, uint64_t offset, size_t length);
    void WriteHostFile(const Image& image, uint64_t offset, const std::vector<uint8_t>& data);

    Reply Control(Process& client, Handle handle, ULONG code, const void* input, ULONG inputLength,
                  void* output = nullptr, ULONG outputLength = 0);
    Reply Control(ULONG code, const void* input, ULONG inputLength, void* output = nullptr, ULONG outputLength = 0)
    {
        return Control(*system_, systemControl_, code, input, inputLength, output, outputLength);
    }

    // Mounts with the system's control handle; returns the status.
    NTSTATUS MountDrive(const MAROVEL_DRIVE_MOUNT_REQUEST& request);
    // Mounts a volume; *mountPoint receives the returned name.
    NTSTATUS MountVolume(const MAROVEL_VOLUME_MOUNT_REQUEST& request, std::u16string* mountPoint = nullptr);
    NTSTATUS UnmountDrive(char16_t letter);
    NTSTATUS UnmountVolume(const std::u16string& mountPoint);

    // Opens a disk as `client` (default: the system).
    NTSTATUS OpenDisk(const std::u16string& path, ACCESS_MASK access, Handle* handle, Process* client = nullptr);

    std::unique_ptr<host::system::Machine> machine_;
    std::unique_ptr<Process> system_;
    std::unique_ptr<Process> user_;
    Handle systemControl_ = 0;
    Handle userControl_ = 0;
    std::filesystem::path folder_;
    bool checkLeaks_ = true;
    virtual double ClockSpeedup() const { return 1000.0; }
};

std::u16string NtPathOf(const std::filesystem::path& hostPath);

}  // namespace marovel::test
