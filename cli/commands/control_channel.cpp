// Filling and sending the control device's wire records.
#include "cli/commands/control_channel.h"

#include <cstring>

#include "cli/ui/status_advice.h"
#include "control/marovel_public.h"

namespace marovel::commands {
namespace {

// Turns mount, unmount and version requests into fixed-layout records and sends them through a
// backend to the driver's control device. A channel opens its handle on construction, uses it for
// each request and closes it on destruction. Records start zeroed, so the code fills in only what
// applies; those that can carry a key are also wiped on scope exit. Driver statuses go back to the
// caller, and only a failed open throws from here.
template <size_t N>
void CopyText(WCHAR (&field)[N], std::u16string_view text)
{
    // One unit is kept for the terminator, so longer text is cut: a field of 8 takes at most 7
    // characters of a 10-character text.
    size_t count = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), count * sizeof(WCHAR));
    field[count] = u'\0';
}

void FillEncryption(MAROVEL_ENCRYPTION_SETTINGS& settings, const image::ImageKey* key)
{
    // Without a key the settings stay as the zeroed record left them, with Encrypted at 0.
    if (key == nullptr) {
        return;
    }
    settings.Encrypted = 1;
    std::memcpy(settings.AesKey, key->aesKey().data(), MAROVEL_AES_KEY_BYTES);
    std::memcpy(settings.IvSeed, key->ivSeed().data(), MAROVEL_IV_SEED_BYTES);
}

// A mount request on the stack, which holds the image key once filled:
// wiped when it goes out of scope, so a call that throws (a lost daemon)
// leaves no copy in the stack either.
template <typename Request>
struct WipedRequest {
    // Clears padding as well as fields, so no stray stack bytes are sent with the request.
    WipedRequest() { std::memset(&record, 0, sizeof(record)); }
    ~WipedRequest() { image::Wipe(&record, sizeof(record)); }
    WipedRequest(const WipedRequest&) = delete;
    WipedRequest& operator=(const WipedRequest&) = delete;
    Request record;
};

}  // namespace

ControlChannel::ControlChannel(backend::Backend& client, bool forChanges) : client_(client)
{
    ACCESS_MASK access = forChanges ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    NTSTATUS status = client_.Open(u"\\\\.\\Marovel", access, &handle_);
    if (!NT_SUCCESS(status)) {
        // Zero marks that no handle is held. The throw that follows leaves the constructor, so the
        // destructor does not run.
        handle_ = 0;
        ui::FailWith("open the driver's control device \\\\.\\Marovel through " + client_.Describe(), status);
    }
}

ControlChannel::~ControlChannel()
{
    if (handle_ != 0) {
        // An exception leaving a destructor would end the program, so a lost connection is
        // swallowed here.
        try {
            client_.Close(handle_);
        } catch (const backend::TransportError&) {
            // The daemon closes a lost connection's handles itself.
        }
    }
}

NTSTATUS ControlChannel::QueryVersion(uint16_t* version)
{
    uint8_t reply[2] = {};
    ULONG_PTR information = 0;
    NTSTATUS status = client_.DeviceIoControl(handle_, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, reply, sizeof(reply),
                                              &information);
    // A success that returned fewer than two bytes is turned into a failure, so a partial version
    // is not taken for a real one. The bytes are low first: 0x02, 0x01 gives 0x0102. The output is
    // written on failure too, so check the status before using it.
    if (NT_SUCCESS(status) && information < sizeof(reply)) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    *version = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
    return status;
}

NTSTATUS ControlChannel::MountDrive(const MountSettings& settings, char16_t letter)
{
    WipedRequest<MAROVEL_DRIVE_MOUNT_REQUEST> wiped;
    MAROVEL_DRIVE_MOUNT_REQUEST& request = wiped.record;
    // Size selects the record's form and is also the input length sent below, so the name has to
    // be filled exactly when the extended size is chosen.
    request.Size = settings.named ? MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE : MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    request.DriveLetter = letter;
    request.MountFlags = settings.readOnly ? MAROVEL_MOUNT_READ_ONLY : 0;
    CopyText(request.ImagePath, settings.imagePath);
    request.DataOffset = settings.dataOffset;
    request.Length = settings.length;
    FillEncryption(request.Encryption, settings.key);
    if (settings.named) {
        CopyText(request.Name, settings.name);
    }
    ULONG_PTR information = 0;
    return client_.MountControl(handle_, IOCTL_MAROVEL_MOUNT_DRIVE, &request, request.Size, nullptr, 0, &information,
                                settings.cacheMode, settings.keySource);
}

NTSTATUS ControlChannel::MountVolume(const MountSettings& settings, std::u16string* mountPoint)
{
    WipedRequest<MAROVEL_VOLUME_MOUNT_REQUEST> wiped;
    MAROVEL_VOLUME_MOUNT_REQUEST& request = wiped.record;
    request.Size = settings.named ? MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE : MAROVEL_VOLUME_MOUNT_BASE_SIZE;
    CopyText(request.ImagePath, settings.imagePath);
    request.DataOffset = settings.dataOffset;
    request.Length = settings.length;
    FillEncryption(request.Encryption, settings.key);
    if (settings.named) {
        CopyText(request.Name, settings.name);
    }
    WCHAR reply[MAROVEL_PATH_CHARS] = {};
    ULONG_PTR information = 0;
    NTSTATUS status = client_.MountControl(handle_, IOCTL_MAROVEL_MOUNT_VOLUME, &request, request.Size, reply,
                                           sizeof(reply), &information, settings.cacheMode, settings.keySource);
    if (NT_SUCCESS(status)) {
        // The driver's count is in bytes: 20 bytes make 10 characters, and a trailing terminator
        // brings that to 9. The clamp keeps the scan inside the reply whatever count comes back.
        // On failure the caller's string is left untouched.
        size_t chars = std::min<size_t>(information / sizeof(WCHAR), MAROVEL_PATH_CHARS);
        while (chars > 0 && reply[chars - 1] == u'\0') {
            --chars;
        }
        mountPoint->assign(reply, chars);
    }
    return status;
}

NTSTATUS SendUnmountDrive(backend::Backend& client, backend::Handle control, char16_t letter)
{
    MAROVEL_DRIVE_UNMOUNT_REQUEST request;
    // The whole structure is sent, so bytes not set below must be zero. It holds no key and needs
    // no wiping.
    std::memset(&request, 0, sizeof(request));
    request.Size = MAROVEL_DRIVE_UNMOUNT_SIZE;
    request.DriveLetter = letter;
    ULONG_PTR information = 0;
    return client.DeviceIoControl(control, IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request), nullptr, 0,
                                  &information);
}

NTSTATUS ControlChannel::UnmountDrive(char16_t letter)
{
    return SendUnmountDrive(client_, handle_, letter);
}

NTSTATUS ControlChannel::UnmountVolume(std::u16string_view mountPoint)
{
    MAROVEL_VOLUME_UNMOUNT_REQUEST request;
    std::memset(&request, 0, sizeof(request));
    request.Size = MAROVEL_VOLUME_UNMOUNT_SIZE;
    // Cut to the field's size like other text, with the terminator kept.
    CopyText(request.MountPoint, mountPoint);
    ULONG_PTR information = 0;
    return client_.DeviceIoControl(handle_, IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request), nullptr, 0,
                                   &information);
}

}  // namespace marovel::commands
