// `marovel export` end to end: what NBD clients see of a disk, that the bytes
// they write are the image's in the on-disk format, unaligned requests, who
// may export what, and an export killed in the middle of a copy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/nbd/nbd_client.h"
#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

// The unit the image is encrypted in, and the smallest block the export advertises.
constexpr size_t kBlock = 4096;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The image format, decrypted with the test's own libcrypto calls: each
// 4096-byte block AES-128-CBC without padding, IV = seed XOR the block's
// offset on the disk (8 little-endian bytes, twice).
std::vector<uint8_t> DecryptDisk(const std::vector<uint8_t>& image, size_t dataOffset,
                                 const std::vector<uint8_t>& key32)
{
    std::vector<uint8_t> plain(image.size() - dataOffset);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (size_t at = 0; at < plain.size(); at += kBlock) {
        uint8_t iv[16];
        for (int i = 0; i < 16; ++i) {
            // key32 is the AES key in bytes 0 to 15 and the seed in 16 to 31; i % 8 repeats the
            // offset's eight bytes. For the block at 4096 (0x1000) only the second offset byte is
            // set, so iv[1] and iv[9] are the seed bytes XOR 0x10 and the rest are the seed
            // itself.
            iv[i] = static_cast<uint8_t>(key32[16 + i] ^ static_cast<uint8_t>(uint64_t{at} >> (8 * (i % 8))));
        }
        int produced = 0;
        // A new init for each block restarts the CBC chain with that block's IV.
        EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key32.data(), iv);
        // With padding on, libcrypto would hold back the last 16 bytes and produce 4080 instead of
        // 4096.
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_DecryptUpdate(context, plain.data() + at, &produced, image.data() + dataOffset + at, kBlock);
        EXPECT_EQ(static_cast<int>(kBlock), produced);
    }
    EVP_CIPHER_CTX_free(context);
    return plain;
}

// Makes Tool public, so a helper struct inside a test can call it through a pointer to the
// fixture.
class NbdExportTest : public NbdExport {
public:
    using NbdExport::Tool;
};

TEST_F(NbdExportTest, NbdinfoShowsTheDisksSizeBlockSizesAndWhetherItIsReadOnly)
{
    MountEncrypted("writable.img", "8M", "E");
    MountEncrypted("readonly.img", "4M", "F", /*readOnly=*/true);
    struct Case {
        const char* target;
        std::vector<std::string> options;
        uint64_t size;
        bool readOnly;
    } cases[] = {
        {"E:", {}, 8u << 20, false},
        {"F:", {}, 4u << 20, true},  // a read-only disk exports read-only unasked
        {"E:", {"--read-only"}, 8u << 20, true},
    };
    // E: is exported twice, first writable and then with --read-only, so each round stops its
    // export before the next begins.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.options.empty() ? "" : " " + c.options[0]));
        auto exported = Export(c.target, c.options);
        ToolResult info = Tool({"nbdinfo", "--json", exported->uri()});
        ASSERT_EQ(0, info.exitCode) << info.Describe();
        nlohmann::json only = nlohmann::json::parse(info.out)["exports"][0];
        EXPECT_EQ(c.size, only["export-size"].get<uint64_t>());
        EXPECT_EQ(4096, only["block_size_minimum"].get<int>());
        EXPECT_EQ(4096, only["block_size_preferred"].get<int>());
        EXPECT_EQ(1 << 20, only["block_size_maximum"].get<int>()) << "the daemon's transfer limit";
        EXPECT_EQ(c.readOnly, only["is_read_only"].get<bool>());
        // Flush is offered just where writes are possible.
        EXPECT_EQ(!c.readOnly, only["can_flush"].get<bool>());
        EXPECT_FALSE(only["can_trim"].get<bool>());
        EXPECT_TRUE(Contains(exported->process().Out(), exported->uri())) << "the export prints its URI";
        EXPECT_EQ(0, exported->Stop()) << exported->process().Err();
        // access() must fail: after a normal stop the socket file is gone.
        EXPECT_NE(0, access(exported->socket().c_str(), F_OK)) << "the export's socket is left behind";
    }
}

// The listening TCP sockets' local addresses, as /proc/net/tcp has them
// ("0100007F:1F90" is 127.0.0.1:8080).
std::vector<std::string> ListeningOn(uint16_t port)
{
    std::vector<std::string> addresses;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the table's heading line.
    std::getline(table, line);
    char portHex[8];
    // Four upper-case hex digits, as the table prints ports: 8080 becomes 1F90.
    std::snprintf(portHex, sizeof(portHex), "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. Connections on the same port are in the table too, under
        // other states, and must not count.
        if (state == "0A" && local.substr(local.find(':') + 1) == portHex) {
            addresses.push_back(local.substr(0, local.find(':')));
        }
    }
    return addresses;
}

TEST_F(NbdExportTest, OverTcpOnlyWhenAskedAndOnLoopbackByDefault)
{
    MountEncrypted("disk.img", "1M", "E");
    const uint16_t port = FreePort();
    const std::string socket = Path("export" + std::to_string(exports_++) + ".sock");
    // Plain NBD, so that nbdinfo needs no key here (export_access_test.cpp
    // has the default, which requires one).
    ToolProcess tcp(ToolCall{MarovelCommand({"export", "E:", "--port", std::to_string(port), "--allow-anyone"}),
                             std::nullopt, -1},
                    folder_);
    ASSERT_TRUE(WaitUntil([&] { return Contains(tcp.Out(), "Press Ctrl-C") || !tcp.Running(); })) << tcp.Err();
    const std::string uri = "nbd://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_TRUE(Contains(tcp.Out(), uri)) << tcp.Out();
    EXPECT_TRUE(Contains(tcp.Err(), "nothing is encrypted")) << "a plain TCP export warns";
    ToolResult info = Tool({"nbdinfo", "--size", uri});
    EXPECT_EQ("1048576\n", info.out) << info.Describe();
    EXPECT_EQ(std::vector<std::string>{"0100007F"}, ListeningOn(port)) << "listens on 127.0.0.1 only";
    tcp.Kill(SIGTERM);
    EXPECT_EQ(0, tcp.Wait());

    ToolResult both = Tool(MarovelCommand({"export", "E:", "--port", "1", "--unix", socket}));
    EXPECT_EQ(2, both.exitCode) << both.Describe();
}

TEST_F(NbdExportTest, WithCertificatesTheExportRequiresTlsAndAClientCertificateSignedByItsCa)
{
    NBD_REQUIRE(HaveProgram("openssl"), "needs the openssl command to make certificates");
    // A CA and a server certificate signed by it, in nbdkit's layout; the
    // client trusts the same CA, and has a certificate of its own signed
    // by it (in `client`) or none (in `anonymous`).
    const std::string certs = Path("certs");
    const std::string client = Path("client");
    const std::string anonymous = Path("anonymous");
    ASSERT_EQ(0, mkdir(certs.c_str(), 0700));
    ASSERT_EQ(0, mkdir(client.c_str(), 0700));
    ASSERT_EQ(0, mkdir(anonymous.c_str(), 0700));
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs + "/ca-key.pem", "-out",
         certs + "/ca-cert.pem", "-days", "2", "-subj", "/CN=Marovel test CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", certs + "/server-key.pem", "-out",
         certs + "/server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", certs + "/server.csr", "-CA", certs + "/ca-cert.pem", "-CAkey",
         certs + "/ca-key.pem", "-CAcreateserial", "-out", certs + "/server-cert.pem", "-days", "2"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", client + "/client-key.pem", "-out",
         client + "/client.csr", "-subj", "/CN=a client"},
        {"openssl", "x509", "-req", "-in", client + "/client.csr", "-CA", certs + "/ca-cert.pem", "-CAkey",
         certs + "/ca-key.pem", "-CAcreateserial", "-out", client + "/client-cert.pem", "-days", "2"},
        {"cp", certs + "/ca-cert.pem", client + "/ca-cert.pem"},
        {"cp", certs + "/ca-cert.pem", anonymous + "/ca-cert.pem"},
    };
    for (const std::vector<std::string>& step : steps) {
        ToolResult made = Tool(step);
        ASSERT_EQ(0, made.exitCode) << made.Describe();
    }
    MountEncrypted("disk.img", "1M", "E");
    auto exported = Export("E:", {"--tls-certificates", certs});
    const std::string tlsUri = "nbds+unix:///?socket=" + exported->socket();
    EXPECT_TRUE(Contains(exported->process().Out(), tlsUri)) << exported->process().Out();
    ToolResult overTls = Tool({"nbdinfo", "--size", tlsUri + "&tls-certificates=" + client});
    EXPECT_EQ("1048576\n", overTls.out) << overTls.Describe();
    ToolResult noCertificate = Tool({"nbdinfo", "--size", tlsUri + "&tls-certificates=" + anonymous});
    EXPECT_NE(0, noCertificate.exitCode) << "a client without a certificate is served:\n" << noCertificate.Describe();
    ToolResult plain = Tool({"nbdinfo", "--size", exported->uri()});
    EXPECT_NE(0, plain.exitCode) << "a client without TLS is served:\n" << plain.Describe();
    EXPECT_TRUE(Contains(plain.err, "TLS")) << plain.err;
    EXPECT_EQ(0, exported->Stop());
}

TEST_F(NbdExportTest, NbdcopyIntoAnEncryptedDiskLeavesTheImageInTheOnDiskFormatAndTheHeaderAreaAlone)
{
    constexpr size_t kSize = 64u << 20;
    // A headerless image behind a header area of our own: the disk starts at
    // 4096, under a raw key the test knows.
    const std::vector<uint8_t> header = RandomBytes(kBlock);
    // The file is 4096 + 67108864 bytes: random header bytes, then zeros where the disk will be.
    std::vector<uint8_t> image(kBlock + kSize, 0);
    std::memcpy(image.data(), header.data(), kBlock);
    WriteFile("disk.img", image, 0600);
    // Sixteen bytes of AES key followed by sixteen of seed, the split DecryptDisk uses.
    const std::vector<uint8_t> key = RandomBytes(32);
    WriteFile("disk.key", key, 0600);
    CommandResult mounted = Marovel({"mount", Path("disk.img"), "--drive", "E", "--key-file", Path("disk.key"),
                                     "--offset", "4096", "--length", "64M"});
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();

    const std::vector<uint8_t> data = RandomBytes(kSize);
    WriteFile("data.bin", data);
    auto exported = Export("E:");
    ToolResult copied = Tool({"nbdcopy", Path("data.bin"), exported->uri()});
    ASSERT_EQ(0, copied.exitCode) << copied.Describe();
    // The export is stopped and the disk unmounted before the image file is read, so the file is
    // examined once nobody is writing to it.
    EXPECT_EQ(0, exported->Stop());
    CommandResult unmounted = Marovel({"unmount", "E:"});
    ASSERT_EQ(0, unmounted.exitCode) << unmounted.Describe();

    const std::vector<uint8_t> after = ReadFile("disk.img");
    ASSERT_EQ(image.size(), after.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), after.begin())) << "the header area was written";
    // One block is enough: the data is random, so a match could only mean that it was stored
    // unencrypted.
    EXPECT_FALSE(std::equal(data.begin(), data.begin() + kBlock, after.begin() + kBlock)) << "stored in the clear";
    const std::vector<uint8_t> plain = DecryptDisk(after, kBlock, key);
    // memcmp first: a byte loop over 64 MiB takes seconds in the unoptimised sanitizer builds.
    size_t firstWrong = kSize;
    // The size is compared first, so memcmp never reads past a shorter buffer. firstWrong stays at
    // kSize when nothing differs; otherwise the loop finds the first differing byte for the
    // message.
    if (plain.size() != kSize || std::memcmp(plain.data(), data.data(), kSize) != 0) {
        firstWrong = 0;
        while (firstWrong < kSize && firstWrong < plain.size() && plain[firstWrong] == data[firstWrong]) {
            ++firstWrong;
        }
    }
    EXPECT_EQ(kSize, firstWrong) << "the decrypted image differs from the data from byte " << firstWrong;
}

TEST_F(NbdExportTest, QemuImgConvertsAQcow2IntoTheExportAndComparesIdentical)
{
    NBD_REQUIRE(HaveProgram("qemu-img") && HaveProgram("qemu-io"), "needs qemu-img and qemu-io (qemu-utils)");
    MountEncrypted("disk.img", "16M", "E");
    ToolResult made = Tool({"qemu-img", "create", "-q", "-f", "qcow2", Path("source.qcow2"), "16M"});
    ASSERT_EQ(0, made.exitCode) << made.Describe();
    // Data in a few places, unallocated clusters between them.
    ToolResult written = Tool({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1M", "-c", "write -P 0xa5 5M 64k", "-c",
                               "write -P 0x17 16252928 131072", Path("source.qcow2")});
    ASSERT_EQ(0, written.exitCode) << written.Describe();
    auto exported = Export("E:");
    // -n makes qemu-img write into the existing target; an NBD export cannot be created by the
    // client.
    ToolResult converted = Tool(
        {"qemu-img", "convert", "-n", "-f", "qcow2", "-O", "raw", Path("source.qcow2"), exported->uri()});
    ASSERT_EQ(0, converted.exitCode) << converted.Describe();
    // Unallocated clusters of the qcow2 read as zeros, so the comparison also covers the gaps
    // between the written areas.
    ToolResult compared = Tool(
        {"qemu-img", "compare", "-f", "qcow2", "-F", "raw", Path("source.qcow2"), exported->uri()});
    EXPECT_EQ(0, compared.exitCode) << compared.Describe();
    EXPECT_TRUE(Contains(compared.out, "Images are identical")) << compared.out;
    // And not through the export: the daemon reads the same bytes.
    EXPECT_EQ(std::vector<uint8_t>(kBlock, 0xa5), ReadDisk("E:", 5u << 20, kBlock));
    EXPECT_EQ(0, exported->Stop());
}

TEST_F(NbdExportTest, UnalignedWritesReadBackExactlyAndLeaveTheirNeighboursIntact)
{
    // Eight blocks, 32768 bytes. The furthest write below ends at 20380 + 4296 = 24676, so
    // untouched bytes remain after it to be checked.
    constexpr size_t kSpan = 8 * kBlock;
    MountEncrypted("disk.img", "1M", "E");
    auto exported = Export("E:");
    NbdClient client(exported->uri());
    ASSERT_TRUE(client.connected()) << client.error();
    // The model of what the disk should hold: written whole first, then updated with each case's
    // bytes.
    std::vector<uint8_t> expected = Pattern(kSpan, 3);
    ASSERT_EQ(0, client.Write(0, expected));

    // As numbers: the third case covers 12032 to 12544, across the boundary at 12288. The last
    // covers 20380 to 24676, which is all of block 5 (20480 to 24576) and 100 bytes on each side.
    struct Case {
        uint64_t offset;
        size_t length;
    } cases[] = {
        {512, 512},                        // inside the first block
        {kBlock + 1, 512},                 // an odd offset
        {3 * kBlock - 256, 512},           // across a block boundary
        {4 * kBlock + 4095, 1},            // a block's last byte
        {5 * kBlock - 100, kBlock + 200},  // a whole block with part of each neighbour
    };
    uint8_t salt = 100;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = Pattern(c.length, salt++);
        ASSERT_EQ(0, client.Write(c.offset, bytes)) << "at " << c.offset << ": " << client.error();
        std::memcpy(expected.data() + c.offset, bytes.data(), c.length);
        std::vector<uint8_t> back(c.length);
        ASSERT_EQ(0, client.Read(c.offset, &back)) << client.error();
        // This shows that the range itself arrived; damage to its surroundings is found by the
        // comparison of the whole span after the loop.
        EXPECT_EQ(bytes, back) << "an unaligned read at " << c.offset;
    }
    std::vector<uint8_t> whole(kSpan);
    ASSERT_EQ(0, client.Read(0, &whole));
    EXPECT_EQ(expected, whole) << "a neighbour changed";
    // Read through the daemon, so an export that merely remembered the writes would not pass.
    EXPECT_EQ(expected, ReadDisk("E:", 0, kSpan)) << "the disk itself holds the same";
}

// nbdkit gives each NBD client as many worker threads as the export holds
// daemon connections: a thread more would only wait for a connection, and
// at depth that wait and its wake-up cost nbdkit more than the request.
TEST_F(NbdExportTest, EachClientGetsAsManyNbdkitThreadsAsTheExportHoldsDaemonConnections)
{
    MountEncrypted("disk.img", "1M", "E");
    auto exported = Export("E:");
    const std::string tasks = "/proc/" + std::to_string(exported->NbdkitPid()) + "/task";
    auto threads = [&tasks] {
        std::error_code error;
        auto entries = std::filesystem::directory_iterator(tasks, error);
        return error ? -1 : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
    };
    const int idle = threads();
    ASSERT_GT(idle, 0);
    {
        NbdClient client(exported->uri());
        ASSERT_TRUE(client.connected()) << client.error();
        std::vector<uint8_t> block(kBlock);
        ASSERT_EQ(0, client.Read(0, &block)) << client.error();
        // The client's own thread in nbdkit, and its workers (the plugin's
        // connections=, 4).
        EXPECT_TRUE(WaitUntil([&] { return threads() == idle + 1 + 4; }))
            << "nbdkit runs " << threads() - idle << " threads for one client, not 5";
    }
    // The export ends at once only with no client connected.
    EXPECT_TRUE(WaitUntil([&] { return threads() == idle; }));
    EXPECT_EQ(0, exported->Stop());
}

// The daemon gone before the export's first client: that client's open
// cannot make the export's connections and is refused. A daemon started
// since on the same socket, with another disk on the same letter, is never
// reached by a later client either: the export connects to no daemon after
// a failed attempt, so that client's requests fail.
TEST_F(NbdExportTest, AClientAfterAFailedConnectNeverReachesTheDiskOfADaemonStartedSince)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("first.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("second.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("first.img"), "--drive", "E"}).exitCode);
    auto exported = Export("E:");
    const std::string socket = daemon_->socket();
    daemon_->Kill();
    {
        NbdClient refused(exported->uri());
        EXPECT_FALSE(refused.connected()) << "an export with no daemon behind it let a client in";
    }
    daemon_ = std::make_unique<Daemon>(folder_, std::vector<std::string>{}, socket);
    ASSERT_EQ(0, Marovel({"mount", Path("second.img"), "--drive", "E"}).exitCode);
    {
        NbdClient later(exported->uri());
        if (later.connected()) {
            EXPECT_EQ(EIO, later.Write(0, std::vector<uint8_t>(kBlock, 0x5A))) << later.error();
        }
    }
    EXPECT_EQ(std::vector<uint8_t>(65536, 0), ReadDisk("E:", 0, 65536)) << "the new daemon's E: was written";
    EXPECT_EQ(0, exported->Stop()) << exported->process().Err();
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

TEST_F(NbdExportTest, UnalignedWritesToOneBlockFromManyConnectionsAtOnceAllLand)
{
    // Each write reads its block, merges and writes it back: two at once on
    // the same block would lose one unless the export orders them.
    constexpr int kWriters = 8;
    // Eight writers of 512 bytes fill a 4096-byte block exactly, and each round has a block to
    // itself: 16 blocks, 65536 bytes of the 1 MiB disk.
    constexpr int kRounds = 16;
    MountEncrypted("disk.img", "1M", "E");
    auto exported = Export("E:");
    // A connection for each thread, so no two threads share a handle or its error text.
    std::vector<std::unique_ptr<NbdClient>> clients;
    for (int i = 0; i < kWriters; ++i) {
        clients.push_back(std::make_unique<NbdClient>(exported->uri()));
        ASSERT_TRUE(clients.back()->connected()) << clients.back()->error();
    }
    std::vector<std::thread> writers;
    // One int for each writer: threads change separate elements without a lock. A vector<bool>
    // would pack them into shared bytes.
    std::vector<int> failures(kWriters, 0);
    for (int i = 0; i < kWriters; ++i) {
        // i is captured by value because the loop goes on changing it. What is captured by
        // reference outlives the threads, which are joined below.
        writers.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                // Values run from 1 to 7 * 16 + 15 + 1 = 128: they fit a byte and differ for each
                // writer and round, so a slice holding another value shows that its write was
                // lost.
                std::vector<uint8_t> slice(512, static_cast<uint8_t>(i * kRounds + round + 1));
                // In a given round all writers aim at the same block, each at its own slice:
                // writer 2 in round 3 writes at 3 * 4096 + 2 * 512 = 13312.
                failures[i] += clients[i]->Write(round * kBlock + i * 512, slice) != 0;
            }
        });
    }
    // Joined before the disk and the failure counts are read, so all writes are complete and no
    // count is still changing.
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::vector<uint8_t> disk = ReadDisk("E:", 0, kRounds * kBlock);
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(0, failures[i]);
        for (int round = 0; round < kRounds; ++round) {
            const uint8_t want = static_cast<uint8_t>(i * kRounds + round + 1);
            EXPECT_EQ(std::vector<uint8_t>(512, want),
                      std::vector<uint8_t>(disk.begin() + round * kBlock + i * 512,
                                           disk.begin() + round * kBlock + (i + 1) * 512))
                << "writer " << i << " in block " << round << " was lost";
        }
    }
}

TEST_F(NbdExportTest, AUserExportsTheirOwnDiskNotAnothersAndAReadOnlyExportRefusesWrites)
{
    NBD_REQUIRE(geteuid() == 0, "running commands as other users needs root; run the suite as root");
    MountEncrypted("ann.img", "1M", "E", false, kAnn);
    auto own = Export("E:", {}, kAnn);
    ToolResult info = Tool({"nbdinfo", "--size", own->uri()});
    EXPECT_EQ(0, info.exitCode) << info.Describe();
    EXPECT_EQ("1048576\n", info.out);
    EXPECT_EQ(0, own->Stop());

    const std::string device = nlohmann::json::parse(Marovel({"list", "--json"}).out)["disks"][0]["device"];
    struct Case {
        std::string target;
        std::string status;
    } refusals[] = {
        {"E:", "STATUS_OBJECT_NAME_NOT_FOUND"},  // Ann's drive letter is hers alone
        {device, "STATUS_ACCESS_DENIED"},        // her disk by its device name
    };
    for (const Case& c : refusals) {
        ToolResult refused = ExportFailing(c.target, kBob);
        EXPECT_EQ(3, refused.exitCode) << refused.Describe();
        EXPECT_TRUE(Contains(refused.err, "cannot export")) << refused.err;
        EXPECT_TRUE(Contains(refused.err, c.status)) << refused.err;
    }

    const std::vector<uint8_t> before = ReadFile("ann.img");
    auto readOnly = Export("E:", {"--read-only"}, kAnn);
    {
        NbdClient client(readOnly->uri());
        ASSERT_TRUE(client.connected()) << client.error();
        int error = client.Write(0, std::vector<uint8_t>(kBlock, 0xFF));
        // nbdkit refuses a write on a read-only connection itself.
        EXPECT_EQ(EPERM, error) << client.error();
    }
    EXPECT_EQ(0, readOnly->Stop());
    EXPECT_EQ(before, ReadFile("ann.img")) << "the image changed";
}

TEST_F(NbdExportTest, AWriteToAFullHostFileSystemFailsWithEnospcAndTheStatusIsLogged)
{
    NBD_REQUIRE(geteuid() == 0, "mounting a small file system needs root; run the suite as root");
    // A sparse plain image larger than the file system it lives on.
    const std::string small = Path("small");
    ASSERT_EQ(0, mkdir(small.c_str(), 0777));
    ToolResult mounted = Tool({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small});
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    // Unmounts on each way out of the test, including a failed ASSERT. Declared only after the
    // mount succeeded, so it never unmounts something that is not there.
    struct Unmount {
        NbdExportTest* test;
        std::string at;
        ~Unmount() { EXPECT_EQ(0, test->Tool({"umount", at}).exitCode); }
    } unmount{this, small};
    // Being sparse, the 8 MiB image can be created on a 1 MiB file system; space is needed only
    // when data is written.
    CommandResult created = Marovel({"image", "create", small + "/sparse.img", "--size", "8M"});
    CommandResult disk = Marovel({"mount", small + "/sparse.img", "--drive", "E"});
    EXPECT_EQ(0, created.exitCode) << created.Describe();
    EXPECT_EQ(0, disk.exitCode) << disk.Describe();
    if (disk.exitCode == 0) {
        auto exported = Export("E:");
        {
            NbdClient client(exported->uri());
            ASSERT_TRUE(client.connected()) << client.error();
            // 4 MiB of random data cannot fit into 1 MiB, whatever the file system already uses.
            EXPECT_EQ(ENOSPC, client.Write(0, RandomBytes(4u << 20))) << client.error();
            std::vector<uint8_t> first(kBlock);
            EXPECT_EQ(0, client.Read(0, &first)) << "the disk still reads";
        }
        EXPECT_EQ(0, exported->Stop());
        // Checked after Stop, when the export has ended and its error output is complete.
        EXPECT_TRUE(Contains(exported->process().Err(), "STATUS_DISK_FULL")) << exported->process().Err();
        // The disk has to go before its file system: an image still in use could make the umount
        // in the destructor fail.
        EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    }
}

TEST_F(NbdExportTest, KillingTheExportMidCopyLeavesTheDiskMountedAndTheDaemonServing)
{
    MountEncrypted("disk.img", "32M", "E");
    auto exported = Export("E:");
    // nbdcopy reads a pipe the test holds open, so it is mid-copy for as long
    // as the test likes.
    int pipeFds[2];
    // Close-on-exec keeps the write end out of the child processes. If nbdcopy inherited it, it
    // would never see the end of its own input.
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    ToolProcess copy(ToolCall{{"nbdcopy", "-", exported->uri()}, std::nullopt, pipeFds[0]}, folder_);
    // Only nbdcopy should hold the read end, so that writing fails once it has gone instead of
    // blocking.
    close(pipeFds[0]);
    const std::vector<uint8_t> head = RandomBytes(8u << 20);
    // A pipe holds far less than 8 MiB, so when this blocking write returns, nbdcopy has already
    // taken most of the data.
    ASSERT_EQ(static_cast<ssize_t>(head.size()), write(pipeFds[1], head.data(), head.size()));
    const std::vector<uint8_t> firstBlock(head.begin(), head.begin() + kBlock);
    // Waits until the daemon itself returns the first block, which proves that the copy is under
    // way before the kill.
    ASSERT_TRUE(WaitUntil([&] { return ReadDisk("E:", 0, kBlock) == firstBlock; }))
        << "nbdcopy's writes never reached the disk:\n"
        << copy.Err();

    const pid_t nbdkit = exported->NbdkitPid();
    // Guards the next line: kill() with -1 would signal every process the test may signal.
    ASSERT_GT(nbdkit, 0);
    // SIGKILL to nbdkit itself gives it no chance to clean up. The marovel export process above it
    // survives and has to report the failure in its exit code.
    ASSERT_EQ(0, kill(nbdkit, SIGKILL));
    EXPECT_NE(0, exported->process().Wait()) << "the export says it ended badly";
    // The rest of the copy has nowhere to go.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<uint8_t> tail = RandomBytes(8u << 20);
    // Whether this is written whole, in part or not at all depends on when nbdcopy gives up, so
    // the result is not checked. With SIGPIPE ignored, a closed pipe is an error return and does
    // not end the test.
    ssize_t ignored = write(pipeFds[1], tail.data(), tail.size());
    (void)ignored;
    // Closed before the wait: end of input keeps nbdcopy from sitting there waiting for more.
    close(pipeFds[1]);
    EXPECT_NE(0, copy.Wait()) << "the copy failed";

    CommandResult listed = Marovel({"list", "--json"});
    ASSERT_EQ(0, listed.exitCode) << listed.Describe();
    EXPECT_EQ(1u, nlohmann::json::parse(listed.out)["disks"].size()) << "still mounted";
    EXPECT_EQ(firstBlock, ReadDisk("E:", 0, kBlock)) << "the daemon still serves the disk";
    // A second export of the same disk must start, so the killed one has not left it blocked.
    auto again = Export("E:");
    ToolResult copied = Tool({"nbdcopy", again->uri(), Path("back.bin")});
    ASSERT_EQ(0, copied.exitCode) << copied.Describe();
    std::vector<uint8_t> back = ReadFile("back.bin");
    ASSERT_EQ(32u << 20, back.size());
    // Only the first block is compared, because it is the part known to have arrived before the
    // kill; how much of the rest did is a matter of timing. The size check above covers the full
    // 32 MiB.
    EXPECT_TRUE(std::equal(firstBlock.begin(), firstBlock.end(), back.begin()));
    EXPECT_EQ(0, again->Stop());
}

// Ctrl-C while a client is connected: refused once with the count, ended by
// a second within 5 s; with --force, ended at the first. With no client the
// first ends it (the other tests' Stop()).
TEST_F(NbdExportTest, CtrlCWithAClientConnectedIsRefusedOnceAndASecondEndsIt)
{
    MountEncrypted("disk.img", "16M", "E");
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "twice");
        auto exported = Export("E:", force ? std::vector<std::string>{"--force"} : std::vector<std::string>{});
        NbdClient client(exported->uri());
        ASSERT_TRUE(client.connected()) << client.error();
        const std::vector<uint8_t> block = Pattern(kBlock, force ? 7 : 3);
        ASSERT_EQ(0, client.Write(0, block));
        exported->process().Kill(SIGINT);
        if (!force) {
            ASSERT_TRUE(WaitUntil([&] { return Contains(exported->process().Err(), "still connected"); }));
            const std::string err = exported->process().Err();
            EXPECT_TRUE(Contains(err, "1 NBD client is still connected to the export of E:")) << err;
            EXPECT_TRUE(Contains(err, "Ctrl-C again within 5 s")) << err;
            EXPECT_TRUE(exported->process().Running()) << "refused, so it goes on";
            std::vector<uint8_t> back(kBlock);
            EXPECT_EQ(0, client.Read(0, &back)) << "the client is still served";
            EXPECT_EQ(block, back);
            exported->process().Kill(SIGINT);
        }
        EXPECT_EQ(0, exported->process().Wait()) << exported->process().Err();
        EXPECT_TRUE(Contains(exported->process().Err(), "ending the export with 1 NBD client is still connected"))
            << exported->process().Err();
        EXPECT_EQ(block, ReadDisk("E:", 0, kBlock)) << "the written block is on the disk";
    }
}

// marovel unmount of an exported disk names `marovel export` once, with
// its command line and what ends it, not nbdkit once per handle.
TEST_F(NbdExportTest, UnmountOfAnExportedDiskNamesTheExportOnce)
{
    MountEncrypted("disk.img", "16M", "E");
    auto exported = Export("E:");
    NbdClient client(exported->uri());
    ASSERT_TRUE(client.connected()) << client.error();
    std::vector<uint8_t> block(kBlock);
    ASSERT_EQ(0, client.Read(0, &block));
    CommandResult busy = Marovel({"unmount", "E:"});
    EXPECT_EQ(5, busy.exitCode) << busy.Describe();
    const std::string line = "pid " + std::to_string(exported->process().pid()) + ": ";
    EXPECT_TRUE(Contains(busy.err, line)) << busy.err;
    EXPECT_EQ(busy.err.find(line), busy.err.rfind(line)) << "one line per process:\n" << busy.err;
    EXPECT_TRUE(Contains(busy.err, " export E: ")) << busy.err;
    EXPECT_FALSE(Contains(busy.err, "pid " + std::to_string(exported->NbdkitPid()))) << busy.err;
}

}  // namespace
}  // namespace marovel::test
