/*
 * Builds the wire records that driver tests send, and runs each test against a freshly loaded
 * driver with its own temporary folder. SetUp creates the folder, the machine and two clients.
 * Mount and unmount helpers then pass a record through Control, which sends it on the system
 * client's handle and returns the driver's status. Image helpers read and write the backing file
 * directly on the host, so a test can compare what the driver reports with what is stored.
 * TearDown ends the clients and the machine before it looks for leftovers and deletes the folder.
 */
#include "tests/driver/driver_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "driver/driver_routines.h"
#include "host/rtl/utf16.h"
#include "host/test_control.h"
#include "tests/support/host_leftovers.h"

namespace marovel::test {

host::security::IdentityPtr OrdinaryUser(uid_t uid, gid_t gid)
{
    return host::security::User(uid, gid, {}, "user" + std::to_string(uid));
}

host::security::IdentityPtr Admin()
{
    return host::security::Administrator(0, 0, {}, "admin");
}

// Gives a repeatable key that depends on the salt alone: salt 0 yields aes bytes 0x10 to 0x1F and
// seed bytes 0xA0, 0xA3 up to 0xCD. Salt 1 raises every byte by one, and the casts wrap sums past
// 0xFF.
Key TestKey(uint8_t salt)
{
    Key key;
    for (int i = 0; i < 16; i++) {
        key.aes[i] = static_cast<uint8_t>(0x10 + i + salt);
        key.seed[i] = static_cast<uint8_t>(0xA0 + 3 * i + salt);
    }
    // Every driver test runs under the secret scan: no freed memory may hold them.
    host::pool::RegisterSecret("AES key", key.aes, sizeof(key.aes));
    host::pool::RegisterSecret("IV seed", key.seed, sizeof(key.seed));
    return key;
}

// Copies at most `chars` units and writes no terminator. Shorter text ends in a zero only because
// callers clear the record first; text that fills the field has none.
static void CopyText(WCHAR* field, size_t chars, const std::u16string& text)
{
    size_t n = std::min(chars, text.size());
    std::memcpy(field, text.data(), n * sizeof(WCHAR));
}

static void SetEncryption(MAROVEL_ENCRYPTION_SETTINGS* settings, const Key* key)
{
    // A null key changes nothing, so the record keeps the zeros from the caller's memset and
    // Encrypted stays 0.
    if (key != nullptr) {
        settings->Encrypted = 1;
        std::memcpy(settings->AesKey, key->aes, 16);
        std::memcpy(settings->IvSeed, key->seed, 16);
    }
}

MAROVEL_DRIVE_MOUNT_REQUEST DriveMountRequest(char16_t letter, const std::u16string& imagePath, ULONG flags,
                                              uint64_t dataOffset, uint64_t length, const Key* key,
                                              const char16_t* name)
{
    MAROVEL_DRIVE_MOUNT_REQUEST request;
    // The whole record goes to the driver, so padding and unset fields are cleared as well, not
    // left with stack bytes.
    std::memset(&request, 0, sizeof(request));
    // The pointer decides, not the text: an empty but non-null name still selects the extended
    // size, with a zeroed Name.
    request.Size = name ? MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE : MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    request.DriveLetter = letter;
    request.MountFlags = flags;
    CopyText(request.ImagePath, MAROVEL_PATH_CHARS, imagePath);
    request.DataOffset = dataOffset;
    request.Length = length;
    SetEncryption(&request.Encryption, key);
    if (name) {
        CopyText(request.Name, MAROVEL_NAME_CHARS, name);
    }
    return request;
}

MAROVEL_VOLUME_MOUNT_REQUEST VolumeMountRequest(const std::u16string& imagePath, uint64_t dataOffset, uint64_t length,
                                                const Key* key, const char16_t* name)
{
    MAROVEL_VOLUME_MOUNT_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    request.Size = name ? MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE : MAROVEL_VOLUME_MOUNT_BASE_SIZE;
    CopyText(request.ImagePath, MAROVEL_PATH_CHARS, imagePath);
    request.DataOffset = dataOffset;
    request.Length = length;
    SetEncryption(&request.Encryption, key);
    if (name) {
        CopyText(request.Name, MAROVEL_NAME_CHARS, name);
    }
    return request;
}

MAROVEL_DRIVE_UNMOUNT_REQUEST DriveUnmountRequest(char16_t letter)
{
    MAROVEL_DRIVE_UNMOUNT_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    request.Size = sizeof(request);
    request.DriveLetter = letter;
    return request;
}

MAROVEL_VOLUME_UNMOUNT_REQUEST VolumeUnmountRequest(const std::u16string& mountPoint)
{
    MAROVEL_VOLUME_UNMOUNT_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    request.Size = sizeof(request);
    CopyText(request.MountPoint, MAROVEL_PATH_CHARS, mountPoint);
    return request;
}

std::u16string NtPathOf(const std::filesystem::path& hostPath)
{
    std::u16string path = u"\\??\\C:";
    for (char16_t c : host::FromUtf8(std::filesystem::absolute(hostPath).string())) {
        path.push_back(c == u'/' ? u'\\' : c);
    }
    return path;
}

void DriverTest::SetUp()
{
    host::fault::Reset();
    host::pool::DisarmSecretScan();
    // Armed before the machine exists, so loading the driver already runs under the scan.
    host::pool::ArmSecretScan();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/marovel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Ordinary users must reach their images through the folder.
    chmod(folder_.c_str(), 0755);

    host::system::MachineOptions options;
    // Read here and not in a constructor, so a derived fixture's override takes effect. At the
    // default 1000, retries spanning 20 s of platform time take about 20 ms.
    options.clockSpeedup = ClockSpeedup();
    machine_ = std::make_unique<host::system::Machine>(DriverEntry, options);
    ASSERT_NT_SUCCESS(machine_->LoadStatus());

    system_ = std::make_unique<Process>(host::security::System());
    user_ = std::make_unique<Process>(OrdinaryUser());
    ASSERT_NT_SUCCESS(system_->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &systemControl_));
    ASSERT_NT_SUCCESS(user_->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &userControl_));
}

// May run twice, since TearDown calls it again after a test that ended the machine early;
// resetting an empty pointer does nothing. Afterwards the mount and unmount helpers must not be
// used, because they dereference system_.
void DriverTest::ShutDown()
{
    // Clears injected failures first, so that none strikes the cleanup below.
    host::fault::Reset();
    user_.reset();
    system_.reset();
    machine_.reset();
}

void DriverTest::TearDown()
{
    // The unload frees what the driver still held: scanned too.
    ShutDown();
    host::pool::DisarmSecretScan();
    // A fatal failure cuts a test short, and what it then leaves behind would only add noise to
    // the real error.
    if (checkLeaks_ && !HasFatalFailure()) {
        host::test::ExpectNothingLeftByTheHost();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

Image DriverTest::MakeImage(uint64_t size, const std::string& name, uint8_t fill)
{
    Image image;
    image.hostPath = folder_ / name;
    {
        // The inner scope closes the stream, so all bytes are flushed before the image is handed
        // out.
        std::ofstream out(image.hostPath, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(1 << 16, static_cast<char>(fill));
        uint64_t left = size;
        while (left > 0) {
            // The last chunk may be partial: 100000 bytes go out as 65536 and then 34464. A size
            // of 0 leaves an empty file.
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    // Readable and writable by everyone unless a test narrows it.
    chmod(image.hostPath.c_str(), 0666);
    image.ntPath = NtPathOf(image.hostPath);
    return image;
}

std::vector<uint8_t> DriverTest::ReadHostFile(const Image& image, uint64_t offset, size_t length)
{
    std::vector<uint8_t> data(length);
    int fd = ::open(image.hostPath.c_str(), O_RDONLY);
    // Non-fatal, because gtest's ASSERT macros need a void function. After a failed open the read
    // returns -1 and the length check fails too.
    EXPECT_GE(fd, 0);
    ssize_t got = ::pread(fd, data.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    EXPECT_EQ(got, static_cast<ssize_t>(length));
    return data;
}

void DriverTest::WriteHostFile(const Image& image, uint64_t offset, const std::vector<uint8_t>& data)
{
    int fd = ::open(image.hostPath.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

Reply DriverTest::Control(Process& client, Handle handle, ULONG code, const void* input, ULONG inputLength,
                          void* output, ULONG outputLength)
{
    // Preset so that information reads 0 if the call leaves it unwritten.
    Reply reply{STATUS_UNSUCCESSFUL, 0};
    reply.status = client.DeviceIoControl(handle, code, input, inputLength, output, outputLength, &reply.information);
    return reply;
}

NTSTATUS DriverTest::MountDrive(const MAROVEL_DRIVE_MOUNT_REQUEST& request)
{
    return Control(IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
}

NTSTATUS DriverTest::MountVolume(const MAROVEL_VOLUME_MOUNT_REQUEST& request, std::u16string* mountPoint)
{
    // The output shares the request's buffer, as a client's usually does.
    union {
        MAROVEL_VOLUME_MOUNT_REQUEST request;
        WCHAR text[MAROVEL_PATH_CHARS];
    } buffer;
    std::memset(&buffer, 0, sizeof(buffer));
    buffer.request = request;
    // The input length is the full record even when its Size field holds the base size. A
    // successful reply overwrites the request in place.
    Reply reply = Control(IOCTL_MAROVEL_MOUNT_VOLUME, &buffer, sizeof(request), &buffer, sizeof(buffer));
    // On failure the caller's string keeps its old value.
    if (NT_SUCCESS(reply.status) && mountPoint != nullptr) {
        *mountPoint = std::u16string(reinterpret_cast<const char16_t*>(buffer.text));
    }
    return reply.status;
}

NTSTATUS DriverTest::UnmountDrive(char16_t letter)
{
    MAROVEL_DRIVE_UNMOUNT_REQUEST request = DriveUnmountRequest(letter);
    return Control(IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request)).status;
}

NTSTATUS DriverTest::UnmountVolume(const std::u16string& mountPoint)
{
    MAROVEL_VOLUME_UNMOUNT_REQUEST request = VolumeUnmountRequest(mountPoint);
    return Control(IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request)).status;
}

NTSTATUS DriverTest::OpenDisk(const std::u16string& path, ACCESS_MASK access, Handle* handle, Process* client)
{
    return (client ? client : system_.get())->Open(path, access, handle);
}

}  // namespace marovel::test
