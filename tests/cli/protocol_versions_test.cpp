// The protocol as clients of each documented version speak it to the
// daemon: Hello settles a version, a client written to version 1 gets the
// ListMounts records it was written for, and a listing comes in pages that
// the command follows. The version-1 client here parses by hand, from the
// layout its document gave, not with this project's decoders.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "cli/backend/daemon_backend.h"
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
        {1, 1, 1}, {1, 2, 2}, {2, 2, 2}, {1, 9, 2}, {2, 9, 2}, {0, 1, 1}, {3, 9, 0}, {0, 0, 0}, {2, 1, 0},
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
        ASSERT_TRUE(protocol::Decode(client.Ask(protocol::Encode(protocol::ListMountsRequest{c.first})), &page))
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
