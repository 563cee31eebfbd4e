// The protocol as clients of each documented version speak it to the
// daemon: Hello settles a version, a client written to version 1 gets the
// ListMounts records it was written for, a listing comes in pages that the
// command follows, and a client written to version 2 mounts with the
// daemon's cache mode while a version-3 one chooses its own. The version-1
// and version-2 clients here build and parse by hand, from the layouts their
// documents gave, not with this project's encoders and decoders.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "cli/backend/daemon_backend.h"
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

// A drive mount request of the public header's base size for `image`.
std::vector<uint8_t> DriveMountRecord(char16_t letter, const std::string& image)
{
    MAROVEL_DRIVE_MOUNT_REQUEST request{};
    request.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    request.DriveLetter = letter;
    std::u16string path = naming::ImageObjectPath(image);
    std::memcpy(request.ImagePath, path.data(), path.size() * sizeof(char16_t));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&request);
    return std::vector<uint8_t>(bytes, bytes + request.Size);
}

TEST_F(ProtocolVersionsOnAnUncachedDaemon, AClientOfVersionTwoMountsWithTheDaemonsCacheModeAndAVersionThreeOneChooses)
{
    const std::string older = Path("older.img");
    const std::string newer = Path("newer.img");
    ASSERT_EQ(0, Marovel({"image", "create", older, "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", newer, "--size", "64K"}).exitCode);

    // Version 2's Open and DeviceControl, as its document laid them out:
    // no cache mode anywhere.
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
    mount.Blob(DriveMountRecord(u'E', older));
    const std::vector<uint8_t> mountReply = old.Ask(mount.bytes());
    protocol::WireReader mounted(mountReply);
    ASSERT_EQ(0x8003, mounted.U16());
    mounted.U16();
    ASSERT_EQ(0u, mounted.U32()) << "the version-2 mount succeeds";

    // A version-3 client chooses writeback for its own mount.
    ASSERT_EQ(0, Marovel({"mount", newer, "--drive", "F", "--cache", "writeback"}).exitCode);

    EXPECT_EQ(std::optional<bool>(DirectIoWorksIn(folder_)), DaemonOpensDirect(daemon_->pid(), older))
        << "the version-2 mount has the daemon's none";
    EXPECT_EQ(std::optional<bool>(false), DaemonOpensDirect(daemon_->pid(), newer));

    // The version-2 listing has version 2's records, whole; the newest has
    // each mount's mode.
    std::vector<uint8_t> listing = old.Ask({7, 0, 0, 0, 0, 0, 0, 0});
    protocol::ListMountsReply second;
    EXPECT_TRUE(protocol::Decode(listing, &second, 2)) << "not version 2's layout (" << listing.size() << " bytes)";
    EXPECT_EQ(2u, second.mounts.size());
    backend::DaemonBackend current(daemon_->socket());
    std::vector<protocol::MountRecord> mounts = current.ListMounts();
    ASSERT_EQ(2u, mounts.size());
    EXPECT_EQ(protocol::CacheMode::None, mounts[0].cacheMode);
    EXPECT_EQ(protocol::CacheMode::Writeback, mounts[1].cacheMode);
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// A cache mode belongs to a mount request only: on any other request it is
// refused, unsent, and the connection goes on; a mode version 3 does not
// name breaks the protocol, and nothing is mounted.
TEST_F(ProtocolVersions, ACacheModeOnlyAMountMayCarryAndOnlyTheModesVersionThreeNames)
{
    const std::string image = Path("a.img");
    ASSERT_EQ(0, Marovel({"image", "create", image, "--size", "64K"}).exitCode);
    {
        backend::DaemonBackend client(daemon_->socket());
        backend::Handle control = 0;
        ASSERT_NT_SUCCESS(client.Open(u"\\\\.\\Marovel", GENERIC_READ, &control));
        uint16_t version = 0;
        ULONG_PTR information = 0;
        EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER,
                         client.MountControl(control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version, sizeof(version),
                                             &information, protocol::CacheMode::None));
        EXPECT_NT_SUCCESS(client.DeviceIoControl(control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version,
                                                 sizeof(version), &information))
            << "the connection goes on";
    }

    OwnClient raw(daemon_->socket());
    ASSERT_EQ(3, raw.Hello(3, 3));
    protocol::OpenReply opened;
    ASSERT_TRUE(protocol::Decode(
        raw.Ask(protocol::Encode(protocol::OpenRequest{GENERIC_READ | GENERIC_WRITE, 3, "\\\\.\\Marovel"})), &opened));
    ASSERT_EQ(0u, opened.status);
    std::vector<uint8_t> body = protocol::Encode(
        protocol::DeviceControlRequest{opened.handle, IOCTL_MAROVEL_MOUNT_DRIVE, 0, DriveMountRecord(u'E', image),
                                       protocol::CacheMode::Writeback});
    body[20] = 3;  // the cache mode: past the last version 3 names
    const std::vector<uint8_t> reply = raw.Ask(body);
    protocol::WireReader refusal(reply);
    EXPECT_EQ(0xFFFF, refusal.U16()) << "an Error message";
    refusal.U16();
    EXPECT_EQ(static_cast<uint32_t>(STATUS_INVALID_PARAMETER), refusal.U32());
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
