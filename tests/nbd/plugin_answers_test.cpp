// The nbdkit plugin's own answers, asked of it directly: nbdkit runs the
// plugin with no option of its own (no -r, as `marovel export` would pass)
// and libnbd asks what the export offers. That a read-only disk is not
// writable must come from the plugin, and each refusal's errno is exactly
// one: a write to a read-only export never reaches the plugin, nbdkit
// itself refuses it with EPERM; a write the driver refuses as
// write-protected is EROFS (the plugin's table).
#include <gtest/gtest.h>

#include <libnbd.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "nbd/status_errno.h"
#include "nt_base.h"
#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

using PluginAnswers = NbdExport;

// The daemon connections of the nbdkit this process started: the sockets
// it holds besides the one libnbd talks to it on (nbdkit -s moves that one
// off its standard input and output, so it is counted once here and taken
// away).
size_t DaemonConnectionsOfOurNbdkit()
{
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(process.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        if (!(stat >> pid >> name >> state >> parent) || parent != getpid() || name != "(nbdkit)") {
            continue;
        }
        std::set<std::string> sockets;
        std::error_code listing;
        for (const auto& entry : std::filesystem::directory_iterator(process.path() / "fd", listing)) {
            std::error_code error;
            std::string link = std::filesystem::read_symlink(entry.path(), error).string();
            if (link.rfind("socket:", 0) == 0) {
                sockets.insert(link);
            }
        }
        return sockets.empty() ? 0 : sockets.size() - 1;
    }
    return 0;
}

// libnbd talking to an nbdkit it starts on its own stdin and stdout.
class DirectPlugin {
public:
    DirectPlugin(const std::string& target, const std::string& socket) : handle_(nbd_create())
    {
        nbd_set_strict_mode(handle_, 0);  // send what the server should refuse
        std::string targetArgument = "target=" + target;
        std::string socketArgument = "socket=" + socket;
        const char* argv[] = {
            "nbdkit", "-s", "--exit-with-parent", MAROVEL_NBD_PLUGIN, targetArgument.c_str(), socketArgument.c_str(),
            nullptr};
        connected_ = nbd_connect_command(handle_, const_cast<char**>(argv)) == 0;
        if (!connected_) {
            error_ = nbd_get_error();
        }
    }
    ~DirectPlugin()
    {
        if (connected_) {
            nbd_shutdown(handle_, 0);
        }
        nbd_close(handle_);
    }
    bool connected() const { return connected_; }
    const std::string& error() const { return error_; }
    struct nbd_handle* handle() { return handle_; }
    // 0, or the errno the server answered.
    int Write(uint64_t offset, size_t length)
    {
        std::vector<uint8_t> data(length, 0x5A);
        if (nbd_pwrite(handle_, data.data(), data.size(), offset, 0) == 0) {
            return 0;
        }
        error_ = nbd_get_error();
        return nbd_get_errno();
    }
    // 0, or the errno the server answered.
    int Read(uint64_t offset, size_t length, std::vector<uint8_t>* into = nullptr)
    {
        std::vector<uint8_t> scratch;
        std::vector<uint8_t>& data = into != nullptr ? *into : scratch;
        data.assign(length, 0);
        if (nbd_pread(handle_, data.data(), data.size(), offset, 0) == 0) {
            return 0;
        }
        error_ = nbd_get_error();
        return nbd_get_errno();
    }

    // Writes of 4 KiB at each offset, all in flight at once; the errno of
    // each, 0 for success.
    std::vector<int> WriteAtOnce(const std::vector<uint64_t>& offsets)
    {
        std::vector<uint8_t> data(4096, 0xA5);
        std::vector<int64_t> cookies;
        for (uint64_t offset : offsets) {
            cookies.push_back(nbd_aio_pwrite(handle_, data.data(), data.size(), offset, NBD_NULL_COMPLETION, 0));
        }
        while (nbd_aio_in_flight(handle_) > 0) {
            if (nbd_poll(handle_, -1) == -1) {
                break;
            }
        }
        std::vector<int> errnos;
        for (int64_t cookie : cookies) {
            errnos.push_back(cookie == -1 || nbd_aio_command_completed(handle_, cookie) != 1 ? nbd_get_errno() : 0);
        }
        return errnos;
    }

private:
    struct nbd_handle* handle_;
    bool connected_ = false;
    std::string error_;
};

TEST_F(PluginAnswers, TheExportOffersWhatTheDiskAllowsAndAWriteToAReadOnlyOneIsEperm)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("ro.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("rw.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("ro.img"), "--drive", "E", "--read-only"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("rw.img"), "--drive", "F"}).exitCode);
    struct Case {
        const char* target;
        int readOnly, canFlush, canFua;
    } cases[] = {
        {"E:", 1, 0, 0},
        {"F:", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        DirectPlugin plugin(c.target, daemon_->socket());
        ASSERT_TRUE(plugin.connected()) << plugin.error();
        struct nbd_handle* h = plugin.handle();
        EXPECT_EQ(65536, nbd_get_size(h));
        EXPECT_EQ(c.readOnly, nbd_is_read_only(h));
        EXPECT_EQ(c.canFlush, nbd_can_flush(h));
        EXPECT_EQ(c.canFua, nbd_can_fua(h));
        EXPECT_EQ(0, nbd_can_trim(h));
        EXPECT_EQ(1, nbd_can_multi_conn(h)) << "every connection sees the others' writes";
        EXPECT_EQ(4096, nbd_get_block_size(h, LIBNBD_SIZE_MINIMUM));
        EXPECT_EQ(4096, nbd_get_block_size(h, LIBNBD_SIZE_PREFERRED));
        EXPECT_EQ(1 << 20, nbd_get_block_size(h, LIBNBD_SIZE_MAXIMUM)) << "the daemon's transfer limit";
        EXPECT_EQ(c.readOnly ? EPERM : 0, plugin.Write(0, 4096)) << plugin.error();
    }
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// A large read goes to the daemon in pieces, several at once on the
// export's connections: every piece lands where it belongs, whatever the
// read's offset, and a piece that fails fails the whole read with its own
// status (the part of a plain image past its file's end reads as
// STATUS_END_OF_FILE, which is EINVAL), not with a generic EIO and not as
// a success holding the pieces that worked.
TEST_F(PluginAnswers, ALargeReadLandsEachPieceInPlaceAndAFailedPieceFailsItWithItsStatus)
{
    constexpr size_t kDisk = 3 << 20;
    ASSERT_EQ(0, Marovel({"image", "create", Path("pieces.img"), "--size", "3M"}).exitCode);
    const std::vector<uint8_t> bytes = RandomBytes(kDisk);
    {
        std::ofstream image(Path("pieces.img"), std::ios::binary | std::ios::trunc);
        image.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(image.good());
    }
    ASSERT_EQ(0, Marovel({"mount", Path("pieces.img"), "--drive", "E"}).exitCode);
    auto plugin = std::make_unique<DirectPlugin>("E:", daemon_->socket());
    ASSERT_TRUE(plugin->connected()) << plugin->error();
    const struct {
        uint64_t offset;
        size_t length;
    } reads[] = {
        {0, 1 << 20},                // two whole pieces
        {12288, (1 << 20) - 12288},  // pieces that do not start on a piece
        {4096, (512 << 10) + 4096},  // one piece and one block
        {1000, 700000},              // unaligned: covering blocks, then the bytes
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(testing::Message() << r.offset << " +" << r.length);
        std::vector<uint8_t> got;
        ASSERT_EQ(0, plugin->Read(r.offset, r.length, &got)) << plugin->error();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(r.offset)));
    }
    // The image file ends halfway through the disk's last MiB now; the
    // disk keeps the size it was mounted with.
    ASSERT_EQ(0, truncate(Path("pieces.img").c_str(), (5 << 20) / 2));
    EXPECT_EQ(0, plugin->Read(1 << 20, 1 << 20)) << plugin->error();
    EXPECT_EQ(EINVAL, plugin->Read(2 << 20, 1 << 20)) << "the second piece is past the file's end: " << plugin->error();
    EXPECT_EQ(EINVAL, plugin->Read((5 << 20) / 2 - 4096, 8192)) << plugin->error();
    plugin.reset();  // its handles hold the disk
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// The daemon killed under a running export and a new one started on the
// same socket, with another disk on the same letter: the export never
// reaches that disk (its connections broke with the daemon that served its
// own, and it connects no more); every request fails with EIO.
TEST_F(PluginAnswers, AfterTheDaemonIsKilledTheExportNeverReachesTheDiskANewDaemonHasUnderTheSameName)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("first.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("second.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("first.img"), "--drive", "E"}).exitCode);
    DirectPlugin plugin("E:", daemon_->socket());
    ASSERT_TRUE(plugin.connected()) << plugin.error();
    // The export made all its connections (4 by default) when the NBD
    // client connected, before any request: none is left to be made later.
    EXPECT_EQ(4u, DaemonConnectionsOfOurNbdkit());
    ASSERT_EQ(0, plugin.Write(0, 4096)) << plugin.error();

    const std::string socket = daemon_->socket();
    daemon_->Kill();
    daemon_ = std::make_unique<Daemon>(folder_, std::vector<std::string>{}, socket);
    ASSERT_EQ(0, Marovel({"mount", Path("second.img"), "--drive", "E"}).exitCode);
    // Requests in flight together each take a connection: all of them were
    // made to the daemon that was killed, none afresh to the new one.
    std::vector<int> burst = plugin.WriteAtOnce({0, 4096, 8192, 12288, 16384, 20480, 24576, 28672});
    EXPECT_EQ(std::vector<int>(burst.size(), EIO), burst);
    // Then one at a time: each finds its connection broken or the pool
    // lost, and none connects afresh to the new daemon's E:.
    for (int request = 0; request < 6; ++request) {
        SCOPED_TRACE(request);
        EXPECT_EQ(EIO, plugin.Write(4096 * static_cast<uint64_t>(request % 4), 4096)) << plugin.error();
        EXPECT_EQ(EIO, plugin.Read(0, 4096)) << plugin.error();
    }
    EXPECT_EQ(std::vector<uint8_t>(65536, 0), ReadDisk("E:", 0, 65536)) << "the new daemon's E: was written";
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// The errno each status reaches the client as: one errno per status, with
// no second choice for a client to allow.
TEST(PluginErrno, EachStatusIsSentAsItsOwnErrno)
{
    struct Case {
        NTSTATUS status;
        int error;
    } cases[] = {
        {STATUS_ACCESS_DENIED, EPERM},
        {STATUS_PRIVILEGE_NOT_HELD, EPERM},
        {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
        {STATUS_DISK_FULL, ENOSPC},
        {STATUS_INVALID_PARAMETER, EINVAL},
        {STATUS_INVALID_BUFFER_SIZE, EINVAL},
        {STATUS_INVALID_DEVICE_REQUEST, EINVAL},
        {STATUS_INVALID_OFFSET_ALIGNMENT, EINVAL},
        {STATUS_INVALID_USER_BUFFER, EINVAL},
        {STATUS_END_OF_FILE, EINVAL},
        {STATUS_NO_MEMORY, ENOMEM},
        {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
        {STATUS_IO_DEVICE_ERROR, EIO},
        {STATUS_NO_SUCH_DEVICE, EIO},
        {STATUS_DEVICE_NOT_READY, EIO},
        {STATUS_UNSUCCESSFUL, EIO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error, nbd::ErrnoForStatus(c.status)) << std::hex << "status 0x" << static_cast<uint32_t>(c.status);
    }
}

}  // namespace
}  // namespace marovel::test
