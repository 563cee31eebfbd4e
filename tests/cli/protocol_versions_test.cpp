// The protocol as clients of each documented version speak it to the
// daemon: Hello settles a version, a client written to version 1 gets the
// ListMounts records it was written for, a listing comes in pages that the
// command follows, and a client written to version 2 mounts with the
// daemon's cache mode and the key source the daemon sees in the image while
// a version-3 one chooses its mode and says its source. The version-1
// and version-2 clients here build and parse by hand, from the layouts their
// documents gave, not with this project's encoders and decoders.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <tuple>

#include "cli/backend/daemon_backend.h"
#include "cli/image/image_header.h"
#include "cli/naming/host_paths.h"
#include "cli/protocol/framing.h"
#include "cli/protocol/messages.h"
#include "cli/protocol/wire_codec.h"
#include "control/marovel_public.h"
#include "tests/cli/end_to_end_support.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

using ProtocolVersions = EndToEnd;

// A client connection that writes its frames itself.
class OwnClient {
public:
    explicit OwnClient(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // A daemon that never answers fails the read, not the ctest timeout.
        timeval timeout{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~OwnClient() { close(fd_); }
    bool connected() const { return connected_; }

    // Sends `body` and returns the reply's body; empty when none came.
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> reply;
        if (!protocol::WriteFrame(fd_, body) ||
            protocol::ReadFrame(fd_, protocol::kMaxBody, &reply) != protocol::FrameResult::Frame) {
            return {};
        }
        return reply;
    }
    // Hello for versions min..max: the version the daemon chose, or 0 when
    // it refused (an Error message, status in *refusal).
    uint16_t Hello(uint16_t min, uint16_t max, uint32_t* refusal = nullptr)
    {
        protocol::WireWriter hello;
        hello.U16(1);
        hello.U16(0);
        hello.U32(protocol::kMagic);
        hello.U16(min);
        hello.U16(max);
        std::vector<uint8_t> reply = Ask(hello.bytes());
        protocol::WireReader reader(reply);
        uint16_t type = reader.U16();
        reader.U16();
        if (type == 0xFFFF && refusal != nullptr) {
            *refusal = reader.U32();
        }
        return type == 0x8001 ? reader.U16() : 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A ListMounts record as the first protocol document laid it out: the
// fields end at sessionUid, with nothing after them.
struct FirstLayoutRecord {
    std::string mountPoint, device, image;
    uint64_t size = 0;
    uint8_t flags = 0;
    uint32_t ownerUid = 0;
    std::string ownerName;
    uint32_t openHandles = 0;
    uint32_t sessionUid = 0;
};

// The reply's records; false when the body is not exactly that layout.
bool ParseFirstLayout(const std::vector<uint8_t>& body, std::vector<FirstLayoutRecord>* records)
{
    protocol::WireReader reader(body);
    if (reader.U16() != 0x8007) {
        return false;
    }
    reader.U16();
    uint32_t count = reader.U32();
    for (uint32_t i = 0; i < count && reader.ok(); ++i) {
        FirstLayoutRecord record;
        record.mountPoint = reader.String(4096);
        record.device = reader.String(4096);
        record.image = reader.String(4096);
        record.size = reader.U64();
        record.flags = reader.U8();
        record.ownerUid = reader.U32();
        record.ownerName = reader.String(4096);
        record.openHandles = reader.U32();
        record.sessionUid = reader.U32();
        records->push_back(record);
    }
    return reader.Finished();
}

TEST_F(ProtocolVersions, HelloSettlesTheNewestVersionBothSpeakOrRefusesWithNotSupported)
{
    struct Case {
        uint16_t min, max;
        uint16_t chosen;  // 0: refused
    } cases[] = {
        {1, 1, 1}, {1, 2, 2}, {2, 2, 2}, {1, 3, 3}, {3, 3, 3}, {1, 9, 3},
        {2, 9, 3}, {0, 1, 1}, {4, 9, 0}, {0, 0, 0}, {2, 1, 0}, {3, 2, 0},
    };
    for (const Case& c : cases) {
        OwnClient client(daemon_->socket());
        ASSERT_TRUE(client.connected());
        uint32_t refusal = 0;
        EXPECT_EQ(c.chosen, client.Hello(c.min, c.max, &refusal)) << "versions " << c.min << " to " << c.max;
        if (c.chosen == 0) {
            EXPECT_EQ(0xC00000BBu, refusal) << "versions " << c.min << " to " << c.max << ": STATUS_NOT_SUPPORTED";
        }
    }
}

TEST_F(ProtocolVersions, AClientOfTheFirstLayoutListsMountsWithTheRecordsItWasWrittenFor)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("a.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("b.img"), "--size", "128K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("a.img"), "--drive", "E", "--read-only"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("b.img"), "--drive", "F"}).exitCode);

    OwnClient old(daemon_->socket());
    ASSERT_TRUE(old.connected());
    ASSERT_EQ(1, old.Hello(1, 1));
    std::vector<uint8_t> listing = old.Ask({7, 0, 0, 0});  // ListMounts: no fields in version 1
    std::vector<FirstLayoutRecord> records;
    ASSERT_TRUE(ParseFirstLayout(listing, &records))
        << "the reply is not the first layout (" << listing.size() << " bytes)";
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("\\??\\E:\\", records[0].mountPoint);
    EXPECT_EQ("\\??\\F:\\", records[1].mountPoint);
    EXPECT_NE(std::string::npos, records[0].image.find("a.img")) << records[0].image;
    EXPECT_NE(std::string::npos, records[1].image.find("b.img")) << records[1].image;
    EXPECT_EQ(65536u, records[0].size);
    EXPECT_EQ(131072u, records[1].size);
    EXPECT_EQ(1 | 4 | 8, records[0].flags) << "read-only, size known, recorded";
    EXPECT_EQ(4 | 8, records[1].flags);
    EXPECT_EQ(getuid(), records[0].ownerUid);
    EXPECT_EQ(0u, records[0].openHandles);
    EXPECT_NE("", records[1].device);

    // The same connection goes on to other requests, and the command's own
    // (newest) listing of the same daemon still has every field.
    std::vector<uint8_t> again = old.Ask({7, 0, 0, 0});
    records.clear();
    EXPECT_TRUE(ParseFirstLayout(again, &records));
    backend::DaemonBackend current(daemon_->socket());
    EXPECT_EQ(protocol::kProtocolVersion, current.hello().version);
    std::vector<protocol::MountRecord> mounts = current.ListMounts();
    ASSERT_EQ(2u, mounts.size());
    EXPECT_NE(0u, mounts[0].mountedAt);
    EXPECT_EQ(protocol::KeySource::Plain, mounts[0].keySource);
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

TEST_F(ProtocolVersions, AListingIsPagedFromTheFirstRecordAskedAndCountsEveryRecord)
{
    for (const char* drive : {"E", "F", "G"}) {
        std::string image = Path(std::string(drive) + ".img");
        ASSERT_EQ(0, Marovel({"image", "create", image, "--size", "64K"}).exitCode);
        ASSERT_EQ(0, Marovel({"mount", image, "--drive", drive}).exitCode);
    }
    OwnClient client(daemon_->socket());
    ASSERT_EQ(2, client.Hello(2, 2));
    struct Case {
        uint32_t first;
        std::vector<std::string> points;
    } cases[] = {
        {0, {"\\??\\E:\\", "\\??\\F:\\", "\\??\\G:\\"}},
        {1, {"\\??\\F:\\", "\\??\\G:\\"}},
        {3, {}},
        {0xFFFFFFFF, {}},
    };
    for (const Case& c : cases) {
        protocol::ListMountsReply page;
        ASSERT_TRUE(protocol::Decode(client.Ask(protocol::Encode(protocol::ListMountsRequest{c.first}, 2)), &page, 2))
            << "from " << c.first;
        EXPECT_EQ(3u, page.total) << "from " << c.first;
        std::vector<std::string> points;
        for (const protocol::MountRecord& mount : page.mounts) {
            points.push_back(mount.mountPoint);
        }
        EXPECT_EQ(c.points, points) << "from " << c.first;
    }
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// A daemon whose default cache mode is `none`, the one the command's own
// default (writeback) is not, so that a mount that took the default shows.
class ProtocolVersionsOnAnUncachedDaemon : public ProtocolVersions {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--cache", "none"}; }
};

// A drive mount request of the public header's base size for `image`;
// `encrypted` gives it a key (any: the daemon's listing does not check it).
std::vector<uint8_t> DriveMountRecord(char16_t letter, const std::string& image, bool encrypted = false)
{
    MAROVEL_DRIVE_MOUNT_REQUEST request{};
    request.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    request.DriveLetter = letter;
    std::u16string path = naming::ImageObjectPath(image);
    std::memcpy(request.ImagePath, path.data(), path.size() * sizeof(char16_t));
    if (encrypted) {
        request.Encryption.Encrypted = 1;
        std::memset(request.Encryption.AesKey, 0x5A, sizeof(request.Encryption.AesKey));
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&request);
    return std::vector<uint8_t>(bytes, bytes + request.Size);
}

// A 64 KiB image whose first bytes are a Marovel header's magic (and no
// header after them): what the daemon's look at an image takes for a
// passphrase header.
void WriteMagicImage(const std::string& path)
{
    std::vector<uint8_t> bytes(64 * 1024, 0);
    std::memcpy(bytes.data(), image::kHeaderMagic.data(), image::kHeaderMagic.size());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const protocol::MountRecord* RecordOf(const std::vector<protocol::MountRecord>& mounts, char letter)
{
    const std::string point = std::string("\\??\\") + letter + ":\\";
    for (const protocol::MountRecord& mount : mounts) {
        if (mount.mountPoint == point) {
            return &mount;
        }
    }
    return nullptr;
}

TEST_F(ProtocolVersionsOnAnUncachedDaemon,
       AVersionTwoMountGetsTheDaemonsCacheModeAndTheImagesKeySourceAndAVersionThreeOneItsOwn)
{
    const std::string older = Path("older.img");
    const std::string newer = Path("newer.img");
    const std::string unsaid = Path("unsaid.img");
    const std::string said = Path("said.img");
    WriteMagicImage(older);
    ASSERT_EQ(0, Marovel({"image", "create", newer, "--size", "64K"}).exitCode);
    WriteMagicImage(unsaid);
    WriteMagicImage(said);

    // Version 2's Open and DeviceControl, as its document laid them out:
    // no cache mode or key source anywhere.
    OwnClient old(daemon_->socket());
    ASSERT_EQ(2, old.Hello(2, 2));
    protocol::WireWriter open;
    open.U16(2);
    open.U16(0);
    open.U32(GENERIC_READ | GENERIC_WRITE);
    open.U32(3);
    open.String("\\\\.\\Marovel");
    const std::vector<uint8_t> openReply = old.Ask(open.bytes());
    protocol::WireReader opened(openReply);
    ASSERT_EQ(0x8002, opened.U16());
    opened.U16();
    ASSERT_EQ(0u, opened.U32()) << "the control device opens";
    const uint64_t control = opened.U64();
    protocol::WireWriter mount;
    mount.U16(3);
    mount.U16(0);
    mount.U64(control);
    mount.U32(IOCTL_MAROVEL_MOUNT_DRIVE);
    mount.U32(0);
    mount.Blob(DriveMountRecord(u'E', older, true));
    const std::vector<uint8_t> mountReply = old.Ask(mount.bytes());
    protocol::WireReader mounted(mountReply);
    ASSERT_EQ(0x8003, mounted.U16());
    mounted.U16();
    ASSERT_EQ(0u, mounted.U32()) << "the version-2 mount succeeds";

    // A version-3 command chooses writeback for its own mount; a version-3
    // client that says no key source gets the daemon's look at the image,
    // and one that says a source gets it, whatever the image's bytes.
    ASSERT_EQ(0, Marovel({"mount", newer, "--drive", "F", "--cache", "writeback"}).exitCode);
    backend::DaemonBackend current(daemon_->socket());
    backend::Handle currentControl = 0;
    ASSERT_NT_SUCCESS(current.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &currentControl));
    ULONG_PTR information = 0;
    for (const auto& [letter, image, source] : {std::tuple{u'G', unsaid, protocol::KeySource::Unknown},
                                                std::tuple{u'H', said, protocol::KeySource::KeyFileHeaderFile}}) {
        std::vector<uint8_t> record = DriveMountRecord(letter, image, true);
        ASSERT_NT_SUCCESS(current.MountControl(currentControl, IOCTL_MAROVEL_MOUNT_DRIVE, record.data(),
                                               static_cast<ULONG>(record.size()), nullptr, 0, &information,
                                               protocol::CacheMode::Default, source));
    }

    EXPECT_EQ(std::optional<bool>(DirectIoWorksIn(folder_)), DaemonOpensDirect(daemon_->pid(), older))
        << "the version-2 mount has the daemon's none";
    EXPECT_EQ(std::optional<bool>(false), DaemonOpensDirect(daemon_->pid(), newer));

    // The version-2 listing has version 2's records, whole, and names no
    // key source version 2 does not know: a header file's is what the image
    // alone would have shown. The newest has each mount's mode and source.
    std::vector<uint8_t> listing = old.Ask({7, 0, 0, 0, 0, 0, 0, 0});
    protocol::ListMountsReply second;
    EXPECT_TRUE(protocol::Decode(listing, &second, 2)) << "not version 2's layout (" << listing.size() << " bytes)";
    ASSERT_EQ(4u, second.mounts.size());
    std::vector<protocol::MountRecord> mounts = current.ListMounts();
    ASSERT_EQ(4u, mounts.size());
    struct Shown {
        char letter;
        protocol::CacheMode mode;
        protocol::KeySource newest;
        protocol::KeySource inVersionTwo;
    } shown[] = {
        {'E', protocol::CacheMode::None, protocol::KeySource::PassphraseHeader, protocol::KeySource::PassphraseHeader},
        {'F', protocol::CacheMode::Writeback, protocol::KeySource::Plain, protocol::KeySource::Plain},
        {'G', protocol::CacheMode::None, protocol::KeySource::PassphraseHeader, protocol::KeySource::PassphraseHeader},
        {'H', protocol::CacheMode::None, protocol::KeySource::KeyFileHeaderFile, protocol::KeySource::KeyFile},
    };
    for (const Shown& s : shown) {
        const protocol::MountRecord* newest = RecordOf(mounts, s.letter);
        const protocol::MountRecord* inTwo = RecordOf(second.mounts, s.letter);
        ASSERT_NE(nullptr, newest) << s.letter;
        ASSERT_NE(nullptr, inTwo) << s.letter;
        EXPECT_EQ(s.mode, newest->cacheMode) << s.letter;
        EXPECT_EQ(s.newest, newest->keySource) << s.letter;
        EXPECT_EQ(s.inVersionTwo, inTwo->keySource) << s.letter;
    }
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// A cache mode and a key source belong to a mount request only: on any other
// request they are refused, unsent, and the connection goes on, as is a
// source the record's encryption contradicts; a value version 3 does not
// name breaks the protocol. Nothing is mounted by any of them.
TEST_F(ProtocolVersions, ACacheModeAndAKeySourceOnlyAMountMayCarryAndOnlyTheValuesVersionThreeNames)
{
    const std::string image = Path("a.img");
    ASSERT_EQ(0, Marovel({"image", "create", image, "--size", "64K"}).exitCode);
    {
        backend::DaemonBackend client(daemon_->socket());
        backend::Handle control = 0;
        ASSERT_NT_SUCCESS(client.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
        uint16_t version = 0;
        ULONG_PTR information = 0;
        for (const auto& [mode, source] : {std::pair{protocol::CacheMode::None, protocol::KeySource::Unknown},
                                           std::pair{protocol::CacheMode::Default, protocol::KeySource::KeyFile}}) {
            EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER,
                             client.MountControl(control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version,
                                                 sizeof(version), &information, mode, source))
                << static_cast<int>(mode) << " " << static_cast<int>(source);
            EXPECT_NT_SUCCESS(client.DeviceIoControl(control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version,
                                                     sizeof(version), &information))
                << "the connection goes on";
        }
        for (const auto& [encrypted, source] :
             {std::pair{false, protocol::KeySource::PassphraseHeader}, std::pair{true, protocol::KeySource::Plain}}) {
            std::vector<uint8_t> record = DriveMountRecord(u'E', image, encrypted);
            EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER,
                             client.MountControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, record.data(),
                                                 static_cast<ULONG>(record.size()), nullptr, 0, &information,
                                                 protocol::CacheMode::Default, source))
                << (encrypted ? "an encrypted mount said to be plain" : "a plain mount said to have a header");
        }
    }

    // Offsets in a version-3 DeviceControl body: the cache mode is byte 20,
    // the key source byte 21.
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"a cache mode past the last", 20, 3},
        {"a key source past the last", 21, 7},
        {"a key source of 255", 21, 255},
    };
    for (const Case& c : cases) {
        OwnClient raw(daemon_->socket());
        ASSERT_EQ(3, raw.Hello(3, 3));
        protocol::OpenReply opened;
        ASSERT_TRUE(protocol::Decode(raw.Ask(protocol::Encode(
                                         protocol::OpenRequest{GENERIC_READ | GENERIC_WRITE, 3, "\\\\.\\Marovel"})),
                                     &opened));
        ASSERT_EQ(0u, opened.status);
        std::vector<uint8_t> body = protocol::Encode(
            protocol::DeviceControlRequest{opened.handle, IOCTL_MAROVEL_MOUNT_DRIVE, 0, DriveMountRecord(u'E', image),
                                           protocol::CacheMode::Writeback, protocol::KeySource::Plain});
        ASSERT_EQ(2u, body[20]) << "the cache mode's byte";
        ASSERT_EQ(1u, body[21]) << "the key source's byte";
        body[c.at] = c.value;
        const std::vector<uint8_t> reply = raw.Ask(body);
        protocol::WireReader refusal(reply);
        EXPECT_EQ(0xFFFF, refusal.U16()) << c.what << ": an Error message";
        refusal.U16();
        EXPECT_EQ(static_cast<uint32_t>(STATUS_INVALID_PARAMETER), refusal.U32()) << c.what;
    }
    backend::DaemonBackend after(daemon_->socket());
    EXPECT_TRUE(after.ListMounts().empty()) << "nothing was mounted";
}

// A path that goes on past a device's name opens that device: the rest of
// the name reaches the driver with the open, and the control device has no
// names below it to tell apart. A longer name is another name.
TEST_F(ProtocolVersions, AnOpenPathPastTheControlDevicesNameOpensTheControlDevice)
{
    backend::DaemonBackend client(daemon_->socket());
    for (const char16_t* path : {u"\\\\.\\Marovel\\extra", u"\\\\.\\Marovel\\", u"\\??\\Marovel\\a\\b"}) {
        backend::Handle handle = 0;
        ASSERT_NT_SUCCESS(client.Open(path, GENERIC_READ, &handle));
        uint16_t version = 0;
        ULONG_PTR information = 0;
        EXPECT_NT_SUCCESS(client.DeviceIoControl(handle, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version,
                                                 sizeof(version), &information));
        EXPECT_EQ(sizeof(version), information);
        EXPECT_NT_SUCCESS(client.Close(handle));
    }
    backend::Handle handle = 0;
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, client.Open(u"\\\\.\\Marovelx", GENERIC_READ, &handle));
}

}  // namespace
}  // namespace marovel::test
