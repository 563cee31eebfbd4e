// Control requests through a whole host with the driver loaded. Each input
// is a short program of client operations decoded from the bytes: open the
// control device or a disk, mount (drive letter or volume) and unmount with
// records built from a valid template and then mutated, every disk query
// code and random ones, reads and writes at edge offsets, closes. Three
// clients act: the system, an administrator and an ordinary user. The
// images are made once per process: plain, plain of an odd length, one
// mounted with a key, one shorter than a block, and an empty one.
//
// After each input, every handle is closed, every disk the input mounted is
// unmounted by its owner (which must succeed: nothing holds it any more),
// the machine is shut down, and the pool, CNG, host files, framework
// objects and system handles must all be back to zero. A stop (bug check)
// aborts the process, which libFuzzer reports with the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/marovel_public.h"
#include "disk_ioctl.h"
#include "driver/driver_routines.h"
#include "fuzz/support/fuzz_checks.h"
#include "fuzz/support/scratch_folder.h"
#include "host/client/client.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/utf16.h"
#include "host/security/identity.h"
#include "host/system/machine.h"

namespace {

using host::client::Handle;
using host::client::Process;
using marovel::fuzz::Require;

constexpr size_t kMaxOperations = 24;
constexpr ULONG kMaxBuffer = 3 * 4096 + 17;

struct ImageFile {
    std::u16string ntPath;
};

std::vector<ImageFile> g_images;
// MAROVEL_FUZZ_TRACE=1 prints every control request and its answer (to
// read what a crash input does).
bool g_trace = false;

std::u16string NtPathOf(const std::string& hostPath)
{
    std::u16string path = u"\\??\\C:";
    for (char16_t c : host::FromUtf8(hostPath)) {
        path.push_back(c == u'/' ? u'\\' : c);
    }
    return path;
}

const ULONG kCodes[] = {
    IOCTL_MAROVEL_GET_VERSION,
    IOCTL_MAROVEL_MOUNT_DRIVE,
    IOCTL_MAROVEL_UNMOUNT_DRIVE,
    IOCTL_MAROVEL_MOUNT_VOLUME,
    IOCTL_MAROVEL_UNMOUNT_VOLUME,
    IOCTL_DISK_GET_DRIVE_GEOMETRY,
    IOCTL_CDROM_GET_DRIVE_GEOMETRY,
    IOCTL_DISK_GET_LENGTH_INFO,
    IOCTL_STORAGE_GET_MEDIA_TYPES_EX,
    IOCTL_DISK_IS_WRITABLE,
    IOCTL_DISK_VERIFY,
    IOCTL_DISK_SET_PARTITION_INFO,
    IOCTL_DISK_GET_PARTITION_INFO,
    IOCTL_DISK_CHECK_VERIFY,
    IOCTL_CDROM_CHECK_VERIFY,
    IOCTL_STORAGE_CHECK_VERIFY,
    IOCTL_STORAGE_CHECK_VERIFY2,
    IOCTL_DISK_MEDIA_REMOVAL,
    IOCTL_CDROM_MEDIA_REMOVAL,
    IOCTL_STORAGE_MEDIA_REMOVAL,
    FSCTL_LOCK_VOLUME,
    FSCTL_UNLOCK_VOLUME,
    FSCTL_DISMOUNT_VOLUME,
};

const uint64_t kOffsets[] = {
    0, 1, 512, 4095, 4096, 4097, 65536 - 4096, 65536, 65536 + 513, 0xFFFFF000ull, 0x7FFFFFFFFFFFF000ull, ~0ull};
const ULONG kLengths[] = {0, 1, 511, 512, 4095, 4096, 4097, 8192, kMaxBuffer};

// What an input mounted, so the harness can unmount what is left.
struct Mounted {
    size_t client;
    bool drive;
    char16_t letter;
    std::u16string mountPoint;
};

class Program {
public:
    explicit Program(FuzzedDataProvider& bytes) : bytes_(bytes)
    {
        clients_.push_back(std::make_unique<Process>(host::security::System()));
        clients_.push_back(std::make_unique<Process>(host::security::Administrator(0, 0)));
        clients_.push_back(std::make_unique<Process>(host::security::User(65534, 65534, {}, "nobody")));
    }

    void Run()
    {
        for (size_t step = 0; step < kMaxOperations && bytes_.remaining_bytes() > 0; step++) {
            switch (bytes_.ConsumeIntegralInRange<int>(0, 10)) {
            case 0: OpenPath(u"\\\\.\\Marovel"); break;
            case 1: OpenPath(DiskPath()); break;
            case 2: MountDrive(); break;
            case 3: MountVolume(); break;
            case 4: UnmountDrive(); break;
            case 5: UnmountVolume(); break;
            case 6: DeviceControl(); break;
            case 7: Transfer(false); break;
            case 8: Transfer(true); break;
            case 9: Close(); break;
            default: Version(); break;
            }
        }
    }

    // Closes every handle, then unmounts what is still mounted, each by
    // the client that mounted it.
    void CleanUp()
    {
        for (auto& client : clients_) {
            client->CloseAll();
        }
        handles_.clear();
        for (Handle& control : controls_) {
            control = 0;
        }
        // Newest first, as the daemon's shutdown sweep goes.
        for (auto disk = mounted_.rbegin(); disk != mounted_.rend(); ++disk) {
            NTSTATUS status = disk->drive ? SendUnmountDrive(disk->client, disk->letter)
                                          : SendUnmountVolume(disk->client, disk->mountPoint);
            // A disk the input unmounted itself answers as gone, or, when its
            // letter went to another client's disk since, as not this
            // client's; one that is still there after all this shows in the
            // listing below.
            Require(NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND ||
                        status == STATUS_INVALID_PARAMETER || status == STATUS_NO_SUCH_DEVICE ||
                        status == STATUS_ACCESS_DENIED,
                    "a disk nobody holds did not unmount: status " + std::to_string(status));
        }
        clients_.clear();
        for (const std::u16string& name : host::ob::ListDirectory(u"\\Device")) {
            std::string text = host::ToUtf8(name);
            Require(strncasecmp(text.c_str(), "MarovelDisk", 11) != 0, "a disk is still mounted: " + text);
        }
    }

private:
    size_t Client() { return bytes_.ConsumeIntegralInRange<size_t>(0, clients_.size() - 1); }

    std::u16string DiskPath()
    {
        switch (bytes_.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: return u"\\\\.\\E:";
        case 1: return u"\\??\\F:";
        case 2:
            return u"\\Device\\MarovelDiskVolume" + std::u16string(1, u'0' + bytes_.ConsumeIntegralInRange<int>(0, 3));
        case 3: return u"\\??\\MarovelDisk_fz";
        case 4:
            if (!mounted_.empty()) {
                std::u16string point =
                    mounted_[bytes_.ConsumeIntegralInRange<size_t>(0, mounted_.size() - 1)].mountPoint;
                if (!point.empty() && point.back() == u'\\')
                    point.pop_back();
                return point;
            }
            return u"\\\\.\\G:";
        case 5: return u"\\??\\C:\\";
        default: return host::FromUtf8(bytes_.ConsumeRandomLengthString(64));
        }
    }

    void OpenPath(const std::u16string& path)
    {
        size_t client = Client();
        ACCESS_MASK access = bytes_.ConsumeBool() ? (GENERIC_READ | GENERIC_WRITE) : bytes_.ConsumeIntegral<uint32_t>();
        ULONG share = bytes_.ConsumeIntegralInRange<ULONG>(0, 7);
        Handle handle = 0;
        if (NT_SUCCESS(clients_[client]->Open(path, access, &handle, share))) {
            handles_.push_back({client, handle});
        }
    }

    const ImageFile& Image() { return g_images[bytes_.ConsumeIntegralInRange<size_t>(0, g_images.size() - 1)]; }

    char16_t Letter()
    {
        static const char16_t letters[] = u"EFeZ@[";
        size_t pick = bytes_.ConsumeIntegralInRange<size_t>(0, 6);
        return pick < 6 ? letters[pick] : bytes_.ConsumeIntegral<char16_t>();
    }

    uint64_t Offset() { return bytes_.PickValueInArray(kOffsets); }

    void Encryption(MAROVEL_ENCRYPTION_SETTINGS* settings)
    {
        if (bytes_.ConsumeBool()) {
            settings->Encrypted = bytes_.ConsumeBool() ? 1 : bytes_.ConsumeIntegral<ULONG>();
            for (int i = 0; i < 16; i++) {
                settings->AesKey[i] = static_cast<UCHAR>(0x10 + i);
                settings->IvSeed[i] = static_cast<UCHAR>(0xA0 + 3 * i);
            }
        }
    }

    void CopyText(WCHAR* field, size_t chars, const std::u16string& text)
    {
        std::memcpy(field, text.data(), std::min(chars, text.size()) * sizeof(WCHAR));
    }

    // Flips up to four bytes of a record anywhere in it.
    void Mutate(void* record, size_t size)
    {
        int count = bytes_.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < count; i++) {
            size_t at = bytes_.ConsumeIntegralInRange<size_t>(0, size - 1);
            static_cast<uint8_t*>(record)[at] = bytes_.ConsumeIntegral<uint8_t>();
        }
    }

    // The length a client passes with a record of `size` bytes.
    ULONG InputLength(size_t size)
    {
        switch (bytes_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return static_cast<ULONG>(size);
        case 1: return static_cast<ULONG>(size - 1);
        case 2: return 0;
        default: return bytes_.ConsumeIntegralInRange<ULONG>(0, kMaxBuffer);
        }
    }

    NTSTATUS Send(size_t client, Handle handle, ULONG code, const void* record, size_t size, ULONG inputLength,
                  ULONG outputLength, std::vector<uint8_t>* output, ULONG_PTR* information)
    {
        std::vector<uint8_t> input(std::max<size_t>(inputLength, 1), 0);
        if (size != 0 && inputLength != 0) {
            std::memcpy(input.data(), record, std::min<size_t>(size, inputLength));
        }
        output->assign(std::max<ULONG>(outputLength, 1), 0xCC);
        *information = 0;
        NTSTATUS status = clients_[client]->DeviceIoControl(handle, code, inputLength ? input.data() : nullptr,
                                                            inputLength, outputLength ? output->data() : nullptr,
                                                            outputLength, information);
        if (g_trace) {
            std::fprintf(stderr, "client %zu handle %llu code 0x%08X in %u out %u: 0x%08X, %llu bytes\n", client,
                         static_cast<unsigned long long>(handle), code, inputLength, outputLength,
                         static_cast<unsigned>(status), static_cast<unsigned long long>(*information));
        }
        Require(*information <= outputLength || !NT_SUCCESS(status) || outputLength == 0 || code == IOCTL_DISK_VERIFY,
                "a reply claims more bytes than the output holds");
        return status;
    }

    // The client's own control handle, opened on first use.
    Handle ControlHandle(size_t client)
    {
        if (controls_[client] == 0) {
            Handle handle = 0;
            if (NT_SUCCESS(clients_[client]->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &handle))) {
                controls_[client] = handle;
            }
        }
        return controls_[client];
    }

    // What a mount request brought back, and from which client it came.
    struct MountSent {
        size_t client = 0;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        ULONG outputLength = 0;
        std::vector<uint8_t> output;
        ULONG_PTR information = 0;
    };

    // Decodes what a drive and a volume mount share, in the order the input
    // has always been read so that the corpus keeps its meaning: the client,
    // the image, whether it is named, the kind's own fields (`own`), where
    // the data lies, the encryption, the name; lets the input alter the
    // record and sends it, with room for a mount point if the kind answers
    // with one.
    template <class Request, class OwnFields>
    MountSent SendMount(ULONG code, ULONG baseSize, ULONG extendedSize, bool answersMountPoint, Request* request,
                        OwnFields own)
    {
        MountSent sent;
        sent.client = Client();
        const ImageFile& image = Image();
        std::memset(request, 0, sizeof(*request));
        bool named = bytes_.ConsumeBool();
        request->Size = named ? extendedSize : baseSize;
        own(request);
        CopyText(request->ImagePath, MAROVEL_PATH_CHARS, image.ntPath);
        request->DataOffset = bytes_.ConsumeBool() ? 0 : Offset();
        request->Length = bytes_.ConsumeBool() ? 0 : Offset();
        Encryption(&request->Encryption);
        if (named) {
            CopyText(request->Name, MAROVEL_NAME_CHARS, u"fz");
        }
        Mutate(request, sizeof(*request));
        ULONG inputLength = InputLength(sizeof(*request));
        if (answersMountPoint) {
            sent.outputLength = bytes_.ConsumeBool() ? MAROVEL_PATH_CHARS * sizeof(WCHAR)
                                                     : bytes_.ConsumeIntegralInRange<ULONG>(0, 600);
        }
        sent.status = Send(sent.client, ControlHandle(sent.client), code, request, sizeof(*request), inputLength,
                           sent.outputLength, &sent.output, &sent.information);
        return sent;
    }

    void MountDrive()
    {
        MAROVEL_DRIVE_MOUNT_REQUEST request;
        MountSent sent = SendMount(IOCTL_MAROVEL_MOUNT_DRIVE, MAROVEL_DRIVE_MOUNT_BASE_SIZE,
                                   MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE, false, &request,
                                   [this](MAROVEL_DRIVE_MOUNT_REQUEST* own) {
                                       own->DriveLetter = Letter();
                                       own->MountFlags = bytes_.ConsumeBool() ? MAROVEL_MOUNT_READ_ONLY : 0;
                                   });
        if (g_trace) {
            std::fprintf(stderr,
                         "  drive mount: letter U+%04X size %u flags 0x%X offset %llu length %llu "
                         "encrypted %u name %s\n",
                         request.DriveLetter, request.Size, request.MountFlags,
                         static_cast<unsigned long long>(request.DataOffset),
                         static_cast<unsigned long long>(request.Length), request.Encryption.Encrypted,
                         host::ToUtf8(std::u16string(request.Name, MAROVEL_NAME_CHARS).c_str()).c_str());
        }
        if (NT_SUCCESS(sent.status)) {
            mounted_.push_back({sent.client, true, request.DriveLetter, {}});
        }
    }

    void MountVolume()
    {
        MAROVEL_VOLUME_MOUNT_REQUEST request;
        MountSent sent = SendMount(IOCTL_MAROVEL_MOUNT_VOLUME, MAROVEL_VOLUME_MOUNT_BASE_SIZE,
                                   MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE, true, &request,
                                   [](MAROVEL_VOLUME_MOUNT_REQUEST*) {});
        if (NT_SUCCESS(sent.status)) {
            Require(sent.information >= sizeof(WCHAR) && sent.information % sizeof(WCHAR) == 0 &&
                        sent.information <= sent.outputLength,
                    "a volume mount answered without its mount point");
            const char16_t* text = reinterpret_cast<const char16_t*>(sent.output.data());
            std::u16string point(text, sent.information / sizeof(WCHAR) - 1);
            Require(point.size() > 4 && point.compare(0, 4, u"\\??\\") == 0,
                    "a volume mount point that is not a \\??\\ name: " + host::ToUtf8(point));
            mounted_.push_back({sent.client, false, 0, point});
        }
    }

    NTSTATUS SendUnmountDrive(size_t client, char16_t letter)
    {
        MAROVEL_DRIVE_UNMOUNT_REQUEST request;
        std::memset(&request, 0, sizeof(request));
        request.Size = sizeof(request);
        request.DriveLetter = letter;
        std::vector<uint8_t> output;
        ULONG_PTR information;
        return Send(client, ControlHandle(client), IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request),
                    sizeof(request), 0, &output, &information);
    }

    NTSTATUS SendUnmountVolume(size_t client, const std::u16string& mountPoint)
    {
        MAROVEL_VOLUME_UNMOUNT_REQUEST request;
        std::memset(&request, 0, sizeof(request));
        request.Size = sizeof(request);
        CopyText(request.MountPoint, MAROVEL_PATH_CHARS, mountPoint);
        std::vector<uint8_t> output;
        ULONG_PTR information;
        return Send(client, ControlHandle(client), IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request),
                    sizeof(request), 0, &output, &information);
    }

    void UnmountDrive()
    {
        size_t client = Client();
        MAROVEL_DRIVE_UNMOUNT_REQUEST request;
        std::memset(&request, 0, sizeof(request));
        request.Size = sizeof(request);
        request.DriveLetter = Letter();
        Mutate(&request, sizeof(request));
        std::vector<uint8_t> output;
        ULONG_PTR information;
        Send(client, ControlHandle(client), IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request),
             InputLength(sizeof(request)), 0, &output, &information);
    }

    void UnmountVolume()
    {
        size_t client = Client();
        MAROVEL_VOLUME_UNMOUNT_REQUEST request;
        std::memset(&request, 0, sizeof(request));
        request.Size = sizeof(request);
        std::u16string point = u"\\??\\MarovelDiskVolume0\\";
        if (!mounted_.empty() && bytes_.ConsumeBool()) {
            point = mounted_[bytes_.ConsumeIntegralInRange<size_t>(0, mounted_.size() - 1)].mountPoint;
        }
        CopyText(request.MountPoint, MAROVEL_PATH_CHARS, point);
        Mutate(&request, sizeof(request));
        std::vector<uint8_t> output;
        ULONG_PTR information;
        Send(client, ControlHandle(client), IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request),
             InputLength(sizeof(request)), 0, &output, &information);
    }

    // Any open handle (a disk, a volume, the control device, or a host
    // file), or a handle value nobody holds.
    std::pair<size_t, Handle> AnyHandle()
    {
        if (handles_.empty() || bytes_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            return {Client(), bytes_.ConsumeIntegralInRange<Handle>(0, 64)};
        }
        return handles_[bytes_.ConsumeIntegralInRange<size_t>(0, handles_.size() - 1)];
    }

    void DeviceControl()
    {
        auto [client, handle] = AnyHandle();
        ULONG code = bytes_.ConsumeIntegralInRange<int>(0, 7) == 0 ? bytes_.ConsumeIntegral<ULONG>()
                                                                   : bytes_.PickValueInArray(kCodes);
        ULONG inputLength = bytes_.ConsumeIntegralInRange<ULONG>(0, 64);
        std::vector<uint8_t> input = bytes_.ConsumeBytes<uint8_t>(inputLength);
        input.resize(inputLength);
        ULONG outputLength = bytes_.PickValueInArray(kLengths) % 700;
        std::vector<uint8_t> output;
        ULONG_PTR information;
        Send(client, handle, code, input.data(), input.size(), inputLength, outputLength, &output, &information);
    }

    void Transfer(bool write)
    {
        auto [client, handle] = AnyHandle();
        uint64_t offset = Offset();
        ULONG length = bytes_.PickValueInArray(kLengths);
        std::vector<uint8_t> buffer(std::max<ULONG>(length, 1), static_cast<uint8_t>(length));
        ULONG_PTR information = 0;
        NTSTATUS status = write ? clients_[client]->Write(handle, offset, buffer.data(), length, &information)
                                : clients_[client]->Read(handle, offset, buffer.data(), length, &information);
        Require(information <= length, "a transfer reports more bytes than asked for");
        Require(NT_SUCCESS(status) || information == 0, "a failed transfer reports bytes moved");
    }

    void Close()
    {
        if (handles_.empty()) {
            return;
        }
        size_t at = bytes_.ConsumeIntegralInRange<size_t>(0, handles_.size() - 1);
        Require(NT_SUCCESS(clients_[handles_[at].first]->Close(handles_[at].second)), "closing an open handle failed");
        handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void Version()
    {
        size_t client = Client();
        USHORT version = 0;
        ULONG_PTR information = 0;
        NTSTATUS status = clients_[client]->DeviceIoControl(ControlHandle(client), IOCTL_MAROVEL_GET_VERSION, nullptr,
                                                            0, &version, sizeof(version), &information);
        Require(!NT_SUCCESS(status) || version == MAROVEL_INTERFACE_VERSION, "a wrong interface version");
    }

    FuzzedDataProvider& bytes_;
    std::vector<std::unique_ptr<Process>> clients_;
    Handle controls_[3] = {0, 0, 0};
    std::vector<std::pair<size_t, Handle>> handles_;
    std::vector<Mounted> mounted_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using marovel::fuzz::MakeScratchFile;
    g_trace = std::getenv("MAROVEL_FUZZ_TRACE") != nullptr;
    g_images.push_back({NtPathOf(MakeScratchFile("plain.img", 65536, 0))});
    g_images.push_back({NtPathOf(MakeScratchFile("odd.img", 65536 + 513, 1))});
    g_images.push_back({NtPathOf(MakeScratchFile("keyed.img", 3 * 4096, 2))});
    g_images.push_back({NtPathOf(MakeScratchFile("short.img", 1000, 3))});
    g_images.push_back({NtPathOf(MakeScratchFile("empty.img", 0, 4))});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider bytes(data, size);
    {
        host::system::MachineOptions options;
        // The busy unmount's 200 retries 100 ms apart take a fraction of a
        // millisecond.
        options.clockSpeedup = 100000.0;
        host::system::Machine machine(DriverEntry, options);
        Require(NT_SUCCESS(machine.LoadStatus()), "the driver did not load");
        Program program(bytes);
        program.Run();
        program.CleanUp();
    }
    marovel::fuzz::RequireHostAccountingEmpty();
    return 0;
}
