// The CLI served by an in-process host: what the mount listing knows,
// who holds a disk, and that the image format the CLI writes is the one
// the driver reads.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/backend/in_process_backend.h"
#include "cli/commands/commands.h"
#include "cli/commands/control_channel.h"
#include "cli/commands/disk_view.h"
#include "cli/image/block_cipher.h"
#include "cli/image/image_file.h"
#include "cli/naming/host_paths.h"
#include "cli/serving/mount_ledger.h"
#include "cli/ui/exit_codes.h"
#include "cli/ui/json_output.h"
#include "cli/ui/status_advice.h"
#include "driver/driver_routines.h"
#include "host/fs/fs_accounting.h"
#include "host/rtl/utf16.h"
#include "host/security/identity.h"
#include "tests/support/host_leftovers.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

using backend::Handle;

// Feeds the same seed and the same offsets to the driver's derivation and to the CLI's, and
// compares all 16 bytes. The two are separate code, and an image written through one is read
// through the other, so a change to either side alone has to fail here.
TEST(BlockCipher, DerivesTheSameIvAsTheDriver)
{
    uint8_t seed[16];
    for (int i = 0; i < 16; ++i) {
        // Gives sixteen distinct bytes: 0x03, 0x14, 0x25 and so on up to 0xF1, then 0x02, because
        // 0x11 * 15 + 3 is 0x102 and the cast drops the high digit. With no byte repeated, an
        // implementation that swaps or skips seed bytes yields a different IV.
        seed[i] = static_cast<uint8_t>(0x11 * i + 3);
    }
    // The last two offsets have bits above the low 32, so a derivation that cut the offset to 32
    // bits would be caught: 1 << 32 would then give the IV of offset 0. All of them fit a signed
    // LONGLONG, which the driver's function takes.
    for (uint64_t offset : {uint64_t{0}, uint64_t{4096}, uint64_t{1} << 32, uint64_t{0x123456789ABCD000}}) {
        uint8_t driverIv[16];
        DeriveBlockIv(static_cast<LONGLONG>(offset), seed, driverIv);
        auto iv = image::BlockIv(offset, std::span<const uint8_t, 16>(seed, 16));
        EXPECT_EQ(0, std::memcmp(driverIv, iv.data(), 16)) << "offset " << offset;
    }
}

// Three records, one for each way Retain can decide: E: is older than the mark and absent from the
// names passed in, so it goes; G: is older but present, so it stays; F: is absent too, but was
// recorded after the mark, so it stays.
TEST(MountLedger, ForgetsVanishedDisksButNotOnesRecordedDuringTheLook)
{
    serving::MountLedger ledger;
    serving::MountAsked asked;
    // The letters are recorded and looked up in mixed case on purpose: G: and F: are both found
    // below under a small letter as well as a capital one, so the ledger's names must compare
    // without regard to case.
    asked.driveLetter = u'e';
    asked.length = 4096;
    const serving::MountFacts global{protocol::kGlobalSession, 4096, {}};
    ledger.RecordDriveMount(asked, {1000, "ann"}, global);
    asked.driveLetter = u'G';
    ledger.RecordDriveMount(asked, {0, "root"}, global);
    // The mark stands for the moment before the namespace is looked at. It must be taken before F:
    // is recorded: taken after, F: would count as an old record that the look did not find, and
    // Retain would drop it.
    const uint64_t mark = ledger.Mark();
    asked.driveLetter = u'F';
    ledger.RecordDriveMount(asked, {1000, "ann"}, global);

    // The set plays the part of what the look found: G: alone. Neither E: nor F: is in it, so the
    // mark is the one thing that tells their two outcomes apart.
    ledger.Retain({{u"\\??\\G:\\", protocol::kGlobalSession}}, mark);
    EXPECT_FALSE(ledger.Find(u"\\??\\E:\\", protocol::kGlobalSession)) << "gone from the namespace before the look";
    ASSERT_TRUE(ledger.Find(u"\\??\\g:\\", protocol::kGlobalSession)) << "still in the namespace";
    EXPECT_EQ("root", ledger.Find(u"\\??\\G:\\", protocol::kGlobalSession)->ownerName);
    ASSERT_TRUE(ledger.Find(u"\\??\\f:\\", protocol::kGlobalSession))
        << "recorded after the mark: its link may not have been seen yet";
    EXPECT_EQ(4096u, ledger.Find(u"\\??\\F:\\", protocol::kGlobalSession)->size);
    EXPECT_FALSE(ledger.Find(u"\\??\\F:\\", 1000)) << "an entry is found only in its own namespace";
}

// A host in this process with the driver loaded, a temporary folder, and a
// client acting as this process's user.
class InProcess : public ::testing::Test {
protected:
    // mkdtemp writes the name it chose into the pattern array, so folder_ is set after the call.
    // The client is built on the host and comes last; a host whose driver did not load ends the
    // test here, before any mount could fail for a less obvious reason.
    void SetUp() override
    {
        char pattern[] = "/tmp/marovel-served-client-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        host_ = std::make_unique<backend::InProcessHost>(1000.0);
        ASSERT_TRUE(host_->DriverLoaded());
        client_ = std::make_unique<backend::InProcessBackend>(*host_);
    }
    // The order matters: the client refers to the host, so it goes first; what the host leaves
    // behind can be judged once the host is gone; and the folder is removed last, when no disk
    // holds an image in it any more.
    void TearDown() override
    {
        client_.reset();
        host_.reset();
        host::test::ExpectNothingLeftByTheHost();
        std::filesystem::remove_all(folder_);
    }
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }
    // Makes the image with the CLI's own code, not the driver's. A key turns it into a raw-key
    // image and no key into a plain one, so the kind and the key cannot disagree. It returns the
    // host path, which Settings then turns into the object path a mount needs.
    std::string MakeImage(const std::string& name, uint64_t size, const image::ImageKey* key = nullptr)
    {
        image::CreateImageOptions options;
        options.path = Path(name);
        options.size = size;
        options.kind = key != nullptr ? image::ImageKind::RawKey : image::ImageKind::Plain;
        options.key = key;
        image::CreateImage(options);
        return options.path;
    }
    // The settings are handed the caller's key by pointer, so the tests keep the key in a local
    // variable that lives until after the mount. Anything else a test wants, such as a name, a
    // data offset or read-only, it sets on the returned value.
    commands::MountSettings Settings(const std::string& path, const image::ImageKey* key = nullptr)
    {
        commands::MountSettings settings;
        settings.imagePath = naming::ImageObjectPath(path);
        settings.key = key;
        return settings;
    }
    // What `marovel mount IMAGE --drive LETTER` asks for.
    static commands::MountOptions DriveMount(const std::string& image, char letter)
    {
        commands::MountOptions mount;
        mount.image = image;
        mount.drive = letter;
        return mount;
    }

    // Every image of a test lies in here, and TearDown removes it whole, so tests need no cleanup
    // of their own for files.
    std::filesystem::path folder_;
    // The subcommands' console, its output kept for the test.
    std::ostringstream out_;
    // Text gathers here over the whole test, as it does in out_. A test that runs several commands
    // and checks what one of them said clears it with str("") first.
    std::ostringstream err_;
    // Built from out_ and err_, so it must stay declared after them: members are initialized in
    // the order of their declaration.
    ui::Console console_{out_, err_, false};
    // Declared before client_, so that even without TearDown the client, which refers to the host,
    // would be destroyed first.
    std::unique_ptr<backend::InProcessHost> host_;
    std::unique_ptr<backend::InProcessBackend> client_;
};

// Mounts one disk of each sort, a plain drive and an encrypted named volume, and compares the
// listing's records with the requests. Small and capital letters are mixed between mounting and
// unmounting to show that names are matched without regard to case.
TEST_F(InProcess, TheListingShowsEachMountWithWhatTheMountRequestSaid)
{
    std::string plain = MakeImage("plain.img", 16 * 4096);
    image::ImageKey key = image::ImageKey::Random();
    std::string secret = MakeImage("secret.img", 8 * 4096, &key);
    commands::ControlChannel control(*client_);
    ASSERT_NT_SUCCESS(control.MountDrive(Settings(plain), u'e'));
    commands::MountSettings volume = Settings(secret, &key);
    volume.named = true;
    volume.name = u"vault";
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(control.MountVolume(volume, &mountPoint));
    EXPECT_EQ(u"\\??\\MarovelDisk_vault\\", mountPoint);

    std::vector<protocol::MountRecord> mounts = client_->ListMounts();
    ASSERT_EQ(2u, mounts.size());
    const protocol::MountRecord* drive = nullptr;
    const protocol::MountRecord* vault = nullptr;
    // The listing's order is not relied on: the record of E: goes to drive and a record of
    // anything else to vault. With exactly two records, both pointers being set means there was
    // one of each; two volumes would leave drive null and stop the test below.
    for (const protocol::MountRecord& mount : mounts) {
        (mount.mountPoint == "\\??\\E:\\" ? drive : vault) = &mount;
    }
    ASSERT_NE(nullptr, drive);
    ASSERT_NE(nullptr, vault);
    EXPECT_TRUE(drive->device.starts_with("\\Device\\MarovelDiskVolume")) << drive->device;
    // The record holds the object path in UTF-8. Turning it back into a host path must give the
    // very path the image was made under, so the two conversions are checked as inverses here.
    EXPECT_EQ(plain, naming::HostPathOf(host::FromUtf8(drive->image)));
    EXPECT_TRUE(drive->sizeKnown);
    EXPECT_EQ(16u * 4096, drive->size);
    EXPECT_FALSE(drive->readOnly);
    EXPECT_FALSE(drive->encrypted);
    EXPECT_EQ(geteuid(), drive->ownerUid);
    EXPECT_EQ("\\??\\MarovelDisk_vault\\", vault->mountPoint);
    EXPECT_EQ("\\Device\\MarovelDisk_vault", vault->device);
    EXPECT_TRUE(vault->readOnly) << "a volume mount is always read-only";
    EXPECT_TRUE(vault->encrypted);
    EXPECT_EQ(8u * 4096, vault->size);

    ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));
    // The name differs in case from the mount point that MountVolume returned, and still has to
    // find the volume.
    ASSERT_NT_SUCCESS(control.UnmountVolume(u"\\??\\marovelDISK_VAULT\\"));
    EXPECT_TRUE(client_->ListMounts().empty());
}

// The size comes from the driver, not from the command's reading of the
// image's name: a name the command cannot turn into a host path (the host
// volume's device) still lists the disk's size, window and all.
TEST_F(InProcess, TheListedSizeIsTheOneTheDriverReports)
{
    std::string plain = MakeImage("plain.img", 16 * 4096);
    commands::MountSettings settings = Settings(plain);
    // Spells the same file through the host volume's device, with backslashes as object paths have
    // them. The driver can open it by this name, while HostPathOf has no host path for it.
    settings.imagePath = u"\\Device\\HostVolumeC" + host::FromUtf8(plain);
    for (char16_t& c : settings.imagePath) {
        c = c == u'/' ? u'\\' : c;
    }
    // The premise of the test: if this name did turn into a host path, the size below might come
    // from the file and the test would prove nothing.
    ASSERT_FALSE(naming::HostPathOf(settings.imagePath));
    // Hides the image's first 4096 bytes, so the disk is smaller than its file: 16 * 4096 = 65536
    // bytes in the image, less 4096, leaves the 15 * 4096 = 61440 expected below. A size taken
    // from the file would show 65536.
    settings.dataOffset = 4096;
    commands::ControlChannel control(*client_);
    ASSERT_NT_SUCCESS(control.MountDrive(settings, u'E'));

    std::vector<protocol::MountRecord> mounts = client_->ListMounts();
    ASSERT_EQ(1u, mounts.size());
    EXPECT_TRUE(mounts[0].sizeKnown);
    EXPECT_EQ(15u * 4096, mounts[0].size);
    ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));
}

// Follows one client from no handle to two, to one, and to its end, and asks after each step who
// holds the disk. Holders are grouped by client, so two handles make one holder with a count of
// two, while the listing's openHandles counts the handles themselves.
TEST_F(InProcess, AHandleOnADiskMakesItsClientAHolderUntilItCloses)
{
    std::string plain = MakeImage("plain.img", 16 * 4096);
    commands::ControlChannel control(*client_);
    ASSERT_NT_SUCCESS(control.MountDrive(Settings(plain), u'E'));
    // Asked right after the mount: mounting leaves no handle on the disk that would make the
    // mounting client its own holder.
    EXPECT_TRUE(client_->Holders(u"\\??\\E:\\").empty());

    // The process id and name given here are what Holders reports for this client. They are made
    // up, which lets one process play several; 4242 is checked below.
    auto other = std::make_unique<backend::InProcessBackend>(*host_, host::security::System(),
                                                             serving::PeerInfo{4242, 0, 0, "other"});
    Handle first = 0;
    Handle second = 0;
    // The system sees only global names; an ordinary user's drive letter
    // may be that user's own, so it opens the disk by its device name.
    const std::u16string device = host::FromUtf8(client_->ListMounts().at(0).device);
    ASSERT_NT_SUCCESS(other->Open(device, GENERIC_READ, &first));
    ASSERT_NT_SUCCESS(other->Open(device, GENERIC_READ, &second));
    std::vector<protocol::Holder> holders = client_->Holders(u"\\??\\E:\\");
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(4242u, holders[0].pid);
    EXPECT_EQ(2u, holders[0].handles);
    EXPECT_EQ(2u, client_->ListMounts().at(0).openHandles);

    ASSERT_NT_SUCCESS(other->Close(first));
    EXPECT_EQ(1u, client_->Holders(u"\\\\.\\E:").at(0).handles) << "any path to the disk names the same holders";
    // The handle named second is still open at this point, and destroying its client is what
    // closes it. The unmount at the end would be refused as busy if that handle had stayed behind.
    other.reset();  // as the process exits: its handles close
    EXPECT_TRUE(client_->Holders(u"\\??\\E:\\").empty());
    EXPECT_NT_SUCCESS(control.UnmountDrive(u'E'));
}

// Opens a handle for each row, flushes it, closes it and flushes it again. The rows show that the
// handle's own access decides first: reading alone is refused on a writable disk, while a handle
// with write access on a read-only disk succeeds, having nothing to sync.
TEST_F(InProcess, AFlushSyncsTheImageTheDriverHoldsForAWritableHandleOfADiskOnly)
{
    std::string plain = MakeImage("plain.img", 16 * 4096);
    std::string other = MakeImage("other.img", 16 * 4096);
    commands::ControlChannel control(*client_);
    ASSERT_NT_SUCCESS(control.MountDrive(Settings(plain), u'E'));
    commands::MountSettings readOnly = Settings(other);
    readOnly.readOnly = true;
    ASSERT_NT_SUCCESS(control.MountDrive(readOnly, u'F'));
    // The image's name moves after the mount: the flush still reaches the
    // file the driver opened, and nothing now named plain.img.
    std::filesystem::rename(plain, Path("moved.img"));
    MakeImage("plain.img", 4096);

    struct Case {
        const char* what;
        std::u16string path;
        ACCESS_MASK access;
        // What Flush answers, not Open: each row's open must succeed, even the one that asks for
        // write access to the read-only disk.
        NTSTATUS expected;
    } cases[] = {
        {"a writable handle of a writable disk", u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"a handle opened for reading", u"\\\\.\\E:", GENERIC_READ, STATUS_ACCESS_DENIED},
        {"a read-only disk: nothing to sync", u"\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"the control device", u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        Handle handle = 0;
        ASSERT_NT_SUCCESS(client_->Open(c.path, c.access, &handle)) << c.what;
        EXPECT_NT_STATUS(c.expected, client_->Flush(handle)) << c.what;
        ASSERT_NT_SUCCESS(client_->Close(handle));
        // A closed handle is answered as invalid whatever it was opened on, so this line is the
        // same for every row.
        EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, client_->Flush(handle)) << c.what << ", once closed";
    }
    ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));
    ASSERT_NT_SUCCESS(control.UnmountDrive(u'F'));
}

// What makes an image durable, observed as the host's fdatasync calls on it:
// in either cache mode a Flush does; in writeback, where writes wait in the
// page cache, the unmount's close does too; a write alone never does. The
// mode is the mount's own when it chooses one, else the host's default.
TEST_F(InProcess, AFlushSyncsTheImageInEitherCacheModeAndInWritebackSoDoesTheUnmount)
{
    struct Case {
        const char* mode;
        bool writebackCache;  // the host's default
        protocol::CacheMode mountMode;
        protocol::CacheMode listed;
        // Syncs that the last close and the unmount add to the one of the explicit Flush: 1 in
        // writeback, 0 in none.
        std::size_t syncsAtUnmount;
    } cases[] = {
        {"none", false, protocol::CacheMode::Default, protocol::CacheMode::None, 0},
        {"writeback", true, protocol::CacheMode::Default, protocol::CacheMode::Writeback, 1},
        {"a writeback mount on a none host", false, protocol::CacheMode::Writeback, protocol::CacheMode::Writeback, 1},
        {"a none mount on a writeback host", true, protocol::CacheMode::None, protocol::CacheMode::None, 0},
    };
    // Each row needs a host of its own, since the default cache mode is fixed when the host
    // starts. The client is dropped before the host, as in TearDown, and the image is named after
    // the row, so no row sees another's file or its count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The host's default is chosen when it starts.
        client_.reset();
        host_.reset();
        host_ = std::make_unique<backend::InProcessHost>(1000.0, c.writebackCache);
        ASSERT_TRUE(host_->DriverLoaded());
        client_ = std::make_unique<backend::InProcessBackend>(*host_);
        std::string image = MakeImage(std::string(c.mode) + ".img", 16 * 4096);
        commands::ControlChannel control(*client_);
        commands::MountSettings settings = Settings(image);
        settings.cacheMode = c.mountMode;
        ASSERT_NT_SUCCESS(control.MountDrive(settings, u'E'));
        std::vector<protocol::MountRecord> mounts = client_->ListMounts();
        ASSERT_EQ(1u, mounts.size());
        EXPECT_EQ(c.listed, mounts[0].cacheMode);
        // The checks compare with this count and not with zero, so syncs made while the image was
        // created or mounted do not matter.
        const std::size_t before = host::fs::DataSyncCount(image);
        Handle disk = 0;
        ASSERT_NT_SUCCESS(client_->Open(u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, &disk));
        std::vector<uint8_t> block(4096, 0x6D);
        ULONG_PTR information = 0;
        ASSERT_NT_SUCCESS(client_->Write(disk, 8192, block.data(), 4096, &information));
        EXPECT_EQ(before, host::fs::DataSyncCount(image)) << "a write synced the image";
        ASSERT_NT_SUCCESS(client_->Flush(disk));
        EXPECT_EQ(before + 1, host::fs::DataSyncCount(image)) << "the Flush did not sync the image once";
        // Written after the Flush so that something unsynced is left for the unmount. In writeback
        // the count ends at before + 2, one for the Flush and one for the unmount; in none it
        // stays at before + 1.
        ASSERT_NT_SUCCESS(client_->Write(disk, 4096, block.data(), 4096, &information));
        ASSERT_NT_SUCCESS(client_->Close(disk));
        ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));
        EXPECT_EQ(before + 1 + c.syncsAtUnmount, host::fs::DataSyncCount(image));
    }
}

// A client that passes each call to another; the test clients below
// override only what they watch or change. The transfers it does not
// forward (StartRead and the rest) are the base class's, through Read and
// Write.
class ForwardingBackend : public backend::Backend {
public:
    // Keeps a reference, not a copy: the wrapped client must outlive this one.
    explicit ForwardingBackend(backend::Backend& inner) : inner_(inner) {}
    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess) override
    {
        return inner_.Open(path, access, handle, shareAccess);
    }
    NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information) override
    {
        return inner_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, information);
    }
    NTSTATUS MountControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                          ULONG outputLength, ULONG_PTR* information, protocol::CacheMode cacheMode,
                          protocol::KeySource keySource) override
    {
        return inner_.MountControl(handle, code, input, inputLength, output, outputLength, information, cacheMode,
                                   keySource);
    }
    NTSTATUS Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information) override
    {
        return inner_.Read(handle, offset, buffer, length, information);
    }
    NTSTATUS Write(Handle handle, uint64_t offset, const void* buffer, ULONG length, ULONG_PTR* information) override
    {
        return inner_.Write(handle, offset, buffer, length, information);
    }
    NTSTATUS Close(Handle handle) override { return inner_.Close(handle); }
    NTSTATUS Flush(Handle handle) override { return inner_.Flush(handle); }
    std::vector<protocol::MountRecord> ListMounts() override { return inner_.ListMounts(); }
    std::vector<protocol::Holder> Holders(std::u16string_view path) override { return inner_.Holders(path); }
    uint32_t MaxTransfer() const override { return inner_.MaxTransfer(); }
    std::string Describe() const override { return inner_.Describe(); }

protected:
    // Open to derived classes, which call it directly when they replace a method and still want
    // the wrapped client's answer.
    backend::Backend& inner_;
};

// Forwards to a backend, noting at each finished write how far the command
// had read its input (standard input), and fails the write at one offset as
// the host would, without writing it.
class WatchedWrites : public ForwardingBackend {
public:
    explicit WatchedWrites(backend::Backend& inner) : ForwardingBackend(inner) {}
    // Notes the offset before deciding anything, so a write that is made to fail still counts as
    // started. Such a write is not passed on, which is why the disk shows none of its bytes
    // afterwards.
    void StartWrite(Handle handle, uint64_t offset, const void* buffer, ULONG length) override
    {
        starts.push_back(offset);
        failing_ = failAt && *failAt == offset;
        if (!failing_) {
            inner_.StartWrite(handle, offset, buffer, length);
        }
    }
    // An lseek by 0 from the current position moves nothing and returns how far the input has been
    // read. That works for a file, not for a pipe, hence StandardInputFrom. A failing write was
    // not started on the wrapped client, so it must not be finished there either.
    NTSTATUS FinishWrite(ULONG_PTR* information) override
    {
        inputReadAtFinish.push_back(static_cast<uint64_t>(lseek(STDIN_FILENO, 0, SEEK_CUR)));
        if (failing_) {
            *information = 0;
            return STATUS_IO_DEVICE_ERROR;
        }
        return inner_.FinishWrite(information);
    }

    // Offset of the write that fails; empty lets every write through.
    std::optional<uint64_t> failAt;
    std::vector<uint64_t> starts;
    std::vector<uint64_t> inputReadAtFinish;

private:
    // Carries the decision from StartWrite to its FinishWrite. It is a single flag, so it suits a
    // command that finishes each write before it starts the next.
    bool failing_ = false;
};

// Standard input comes from a file until the scope ends.
class StandardInputFrom {
public:
    // Keeps a duplicate of the real standard input, puts the file in its place and closes the
    // spare descriptor. Whatever reads descriptor 0 from then on, and WatchedWrites asking for its
    // position, share the one file offset.
    explicit StandardInputFrom(const std::string& path) : saved_(dup(STDIN_FILENO))
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    // dup2 closes the file's descriptor as it puts the real input back, so just the saved
    // duplicate is left to close. Later tests in this process get their input back even when the
    // command threw.
    ~StandardInputFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    // A copy would restore the input and close the saved descriptor a second time.
    StandardInputFrom(const StandardInputFrom&) = delete;
    StandardInputFrom& operator=(const StandardInputFrom&) = delete;

private:
    int saved_;
};

// marovel write has the next chunk of its input read by the time it takes
// the last chunk's reply (so a daemon works on the write meanwhile); a
// failed write ends the command as a failed write, with no chunk after it
// started and nothing said to be written.
TEST_F(InProcess, MarovelWriteReadsTheNextChunkWhileTheLastIsWrittenAndStopsAtAFailedOne)
{
    const uint64_t chunk = client_->MaxTransfer();
    // Two and a half chunks, so the command makes two full writes and a short one, at offsets 0,
    // chunk and 2 * chunk.
    const uint64_t inputLength = 2 * chunk + chunk / 2;
    std::vector<uint8_t> input(inputLength);
    for (size_t i = 0; i < input.size(); ++i) {
        // i * 7 alone repeats every 256 bytes and would make all 4096-byte blocks alike. Adding
        // the block's number tells neighbours apart: byte 0 is 0 and byte 4096 is 1, so a block
        // written to its neighbour's place shows in the comparison.
        input[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    std::ofstream(Path("input.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    std::string failure;
    ui::ExitCode failureCode = ui::kExitSuccess;
    // Lets FailWith itself produce the message and exit code for this status, so the test holds
    // the command to the same answer without repeating its wording. The offset is that of the
    // second chunk, the one the failing row picks.
    try {
        ui::FailWith("write E: at offset " + std::to_string(chunk), STATUS_IO_DEVICE_ERROR);
    } catch (const ui::CommandFailure& expected) {
        failure = expected.what();
        failureCode = expected.code;
    }
    struct Case {
        const char* what;
        std::optional<uint64_t> failAt;
        std::vector<uint64_t> starts;
        // How far the input had been read when each write was finished. For an input of 2.5
        // chunks: the write at 0 ends with 2 chunks read, its own and the next; the write at chunk
        // ends with all 2.5 read; the write at 2 * chunk finds nothing more. Reading only after
        // the reply would give 1 chunk at the first.
        std::vector<uint64_t> inputReadAtFinish;
        uint64_t onDisk;  // how much of the input is on the disk afterwards
    } cases[] = {
        {"every write succeeds",
         std::nullopt,
         {0, chunk, 2 * chunk},
         {2 * chunk, inputLength, inputLength},
         inputLength},
        {"the second write fails", chunk, {0, chunk}, {2 * chunk, inputLength}, chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three chunks, half a chunk more than the input, so even the row that succeeds leaves a
        // tail that must still be zeros.
        std::string image = MakeImage(std::string(c.failAt ? "failing" : "whole") + ".img", 3 * chunk);
        commands::ControlChannel control(*client_);
        ASSERT_NT_SUCCESS(control.MountDrive(Settings(image), u'E'));
        WatchedWrites watched(*client_);
        watched.failAt = c.failAt;
        commands::TransferOptions options;
        options.target = "E:";
        // A dash makes the command read standard input, whose position WatchedWrites can see; a
        // file opened by the command itself would be out of its sight.
        options.file = "-";
        // The console is shared by the rows: without this the first row's "wrote" would still be
        // there when the failing row looks for its absence.
        out_.str("");
        err_.str("");
        {
            // The scope ends right after the command, so the real standard input is back before
            // the checks.
            StandardInputFrom from(Path("input.bin"));
            if (c.failAt) {
                try {
                    commands::RunWrite(watched, console_, options);
                    ADD_FAILURE() << "the command went on after a failed write";
                } catch (const ui::CommandFailure& failed) {
                    EXPECT_EQ(failure, failed.what());
                    EXPECT_EQ(failureCode, failed.code);
                }
            } else {
                EXPECT_EQ(0, commands::RunWrite(watched, console_, options));
                EXPECT_NE(std::string::npos, err_.str().find("wrote ")) << err_.str();
            }
        }
        EXPECT_EQ(c.starts, watched.starts);
        EXPECT_EQ(c.inputReadAtFinish, watched.inputReadAtFinish) << "the next chunk was not read during the write";
        if (c.failAt) {
            // Both streams are searched, since a success note on either would claim data that did
            // not get written.
            EXPECT_EQ(std::string::npos, (out_.str() + err_.str()).find("wrote")) << out_.str() << err_.str();
        }
        Handle disk = 0;
        ASSERT_NT_SUCCESS(client_->Open(u"\\\\.\\E:", GENERIC_READ, &disk));
        std::vector<uint8_t> stored(3 * chunk);
        ULONG_PTR information = 0;
        // One transfer may carry at most MaxTransfer bytes, so the disk is read back in three
        // pieces of a chunk each.
        for (uint64_t at = 0; at < stored.size(); at += chunk) {
            ASSERT_NT_SUCCESS(client_->Read(disk, at, stored.data() + at, static_cast<ULONG>(chunk), &information));
        }
        ASSERT_NT_SUCCESS(client_->Close(disk));
        ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));
        // The input's first onDisk bytes must be at the start of the disk and zeros after them:
        // 2.5 chunks of data and half a chunk of zeros when all went well, one chunk of data and
        // two of zeros when the second write failed.
        EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(c.onDisk), stored.begin()));
        const auto zero = [](uint8_t b) { return b == 0; };
        EXPECT_TRUE(std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(c.onDisk), stored.end(), zero))
            << "bytes past the input's written part";
    }
}

// Where a write stops and what it then says: the input and the range decide,
// every byte the input gave before a refusal is on the disk, and nothing
// past it.
TEST_F(InProcess, MarovelWriteStopsWhereTheInputAndTheRangeSayAndSaysWhy)
{
    constexpr uint64_t kDisk = 16 * 4096;
    std::vector<uint8_t> input(3 * 4096);
    for (size_t i = 0; i < input.size(); ++i) {
        // Starts at 1 rather than 0, so that the first byte written can be told from the zeros of
        // a new image.
        input[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    std::ofstream(Path("input.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    struct Case {
        const char* what;
        bool readOnly;
        // Chosen around the disk's end. 65536 - 12288 = 53248 leaves exactly the input's size,
        // which is no refusal. 65536 - 4196 = 61340 leaves room for 4196 of the 12288 bytes: those
        // are written and the rest is refused.
        uint64_t offset;
        // Empty means as much as the input gives. With a length the range is known beforehand, so
        // 61440 + 8192 = 69632 is past 65536 and is refused before a byte is written, whereas an
        // input that ends early is noticed after its 12288 bytes are on the disk.
        std::optional<uint64_t> length;
        ui::ExitCode code;
        const char* says;  // in the note or the refusal
        // Not zero for some refusals: the data that fitted, or that the input did give, stays on
        // the disk although the command fails. The usage errors and the read-only disk leave the
        // image untouched.
        uint64_t written;  // input bytes on the disk from `offset`
    } cases[] = {
        {"the input fills the rest of the disk exactly", false, kDisk - input.size(), std::nullopt, ui::kExitSuccess,
         "wrote 12 KiB to E:", input.size()},
        {"the input is longer than the room", false, kDisk - 4096 - 100, std::nullopt, ui::kExitRefused,
         "the input is longer than the room on E: from offset 61340; 4196 bytes were written", 4196},
        {"the input ends before the length asked for", false, 100, 4 * 4096, ui::kExitRefused,
         "the input ended after 12288 of the 16384 bytes asked for; those were written", input.size()},
        {"a length within the input", false, 100, 5000, ui::kExitSuccess, "wrote 4.9 KiB to E:", 5000},
        {"an offset past the end", false, kDisk + 1, std::nullopt, ui::kExitUsage,
         "--offset lies past the end of E:", 0},
        {"a range past the end", false, kDisk - 4096, 8192, ui::kExitUsage,
         "the range runs past the end of E: (65536 bytes)", 0},
        {"a read-only disk", true, 0, std::nullopt, ui::kExitRefused,
         "E: is mounted read-only (volume mounts always are)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's index in the table names the image, so each row starts from a new file of
        // zeros.
        std::string image = MakeImage("disk" + std::to_string(&c - cases) + ".img", kDisk);
        commands::ControlChannel control(*client_);
        commands::MountSettings settings = Settings(image);
        settings.readOnly = c.readOnly;
        ASSERT_NT_SUCCESS(control.MountDrive(settings, u'E'));
        commands::TransferOptions options{"E:", c.offset, c.length, Path("input.bin")};
        err_.str("");
        ui::ExitCode code = ui::kExitSuccess;
        std::string said;
        // RunWrite reports in two ways: it returns a code and leaves its note on standard error,
        // or it throws with the code and the message inside. Both are brought into code and said,
        // so one set of checks serves every row.
        try {
            code = static_cast<ui::ExitCode>(commands::RunWrite(*client_, console_, options));
            said = err_.str();
        } catch (const ui::CommandFailure& failure) {
            code = failure.code;
            said = failure.what();
        }
        // Unmounted before any check, so a row that fails does not leave E: taken for the next
        // one.
        ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));
        EXPECT_EQ(c.code, code);
        EXPECT_NE(std::string::npos, said.find(c.says)) << said;
        // Reads the image file itself, not the disk through the driver, so the check does not
        // depend on the driver's own read path.
        std::vector<uint8_t> stored = image::ReadFileBytes(image, 0, kDisk);
        std::vector<uint8_t> expected(kDisk, 0);
        std::copy_n(input.begin(), c.written, expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(expected, stored) << "the disk holds the input's first " << c.written << " bytes at " << c.offset
                                    << " and zeros elsewhere";
    }
}

// Crosses the two implementations both ways: the CLI encrypts and the driver decrypts, then the
// driver encrypts and the CLI's cipher decrypts. Writing and reading back through the driver alone
// would pass even if it used a format of its own.
TEST_F(InProcess, AnImageTheCliEncryptedReadsAsZerosAndWritesComeOutInTheSameFormat)
{
    image::ImageKey key = image::ImageKey::Random();
    std::string path = MakeImage("secret.img", 8 * 4096, &key);
    commands::ControlChannel control(*client_);
    ASSERT_NT_SUCCESS(control.MountDrive(Settings(path, &key), u'E'));
    Handle disk = 0;
    ASSERT_NT_SUCCESS(client_->Open(u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, &disk));

    // Filled with 0xEE so that a read that succeeds without filling the buffer cannot pass for
    // zeros.
    std::vector<uint8_t> data(8 * 4096, 0xEE);
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(client_->Read(disk, 0, data.data(), static_cast<ULONG>(data.size()), &information));
    EXPECT_EQ(std::vector<uint8_t>(8 * 4096, 0), data) << "the encrypted zeros decrypt to zeros";

    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 31);
    }
    ASSERT_NT_SUCCESS(client_->Write(disk, 3 * 4096, block.data(), 4096, &information));
    ASSERT_NT_SUCCESS(client_->Close(disk));
    ASSERT_NT_SUCCESS(control.UnmountDrive(u'E'));

    std::vector<uint8_t> stored = image::ReadFileBytes(path, 3 * 4096, 4096);
    // Were the block stored as it was given, the driver would not have encrypted it.
    EXPECT_NE(block, stored);
    image::BlockCipher cipher(key.aesKey(), key.ivSeed());
    // Decrypts in place. The offset must be the block's own in the image, 3 * 4096, because the IV
    // is derived from it: offset 0 would give other bytes even with the right key.
    cipher.Decrypt(3 * 4096, stored);
    EXPECT_EQ(block, stored);
}

// Runs mount, list and unmount as the command line does, and checks what goes where: the mount's
// result, G: alone, on standard output, where a script can take it, and the description on
// standard error.
TEST_F(InProcess, TheSubcommandsRunOnTheInProcessClient)
{
    commands::MountOptions mount = DriveMount(MakeImage("plain.img", 16 * 4096), 'g');
    ASSERT_EQ(0, commands::RunMount(*client_, console_, mount));
    EXPECT_EQ("G:\n", out_.str());
    EXPECT_NE(std::string::npos, err_.str().find("read-write, plain, 64 KiB")) << err_.str();

    out_.str("");
    ASSERT_EQ(0, commands::RunList(*client_, console_, true));
    EXPECT_NE(std::string::npos, out_.str().find(R"("mountPoint":"\\??\\G:\\","driveLetter":"G:")")) << out_.str();

    // Another image on the taken letter: the driver's refusal, with its
    // status (the same image again is refused before it reaches the driver).
    try {
        commands::RunMount(*client_, console_, DriveMount(MakeImage("other.img", 16 * 4096), 'g'));
        ADD_FAILURE() << "a second mount on G: succeeded";
    } catch (const ui::CommandFailure& failure) {
        EXPECT_EQ(ui::kExitRefused, failure.code);
        EXPECT_NE(std::string::npos, std::string(failure.what()).find("STATUS_")) << failure.what();
    }
    ASSERT_EQ(0, commands::RunUnmount(*client_, console_, {"g:"}));
    try {
        commands::RunUnmount(*client_, console_, {"G:"});
        ADD_FAILURE() << "a second unmount of G: succeeded";
    } catch (const ui::CommandFailure& failure) {
        EXPECT_EQ(ui::kExitRefused, failure.code);
        EXPECT_EQ("no disk is mounted as G: (see 'marovel list')", std::string(failure.what()));
    }
}

// Opening the disk for writing succeeds; it is the write that is refused, with no bytes counted.
// The image is then read from the host, since a refusal by status alone would not prove that
// nothing reached the file.
TEST_F(InProcess, AReadOnlyMountFromTheCommandLineRefusesWritesAndLeavesTheImageAsItWas)
{
    std::string plain = MakeImage("plain.img", 16 * 4096);
    commands::MountOptions mount = DriveMount(plain, 'r');
    mount.readOnly = true;
    ASSERT_EQ(0, commands::RunMount(*client_, console_, mount));
    Handle disk = 0;
    ASSERT_NT_SUCCESS(client_->Open(u"\\\\.\\R:", GENERIC_READ | GENERIC_WRITE, &disk));
    std::vector<uint8_t> block(4096, 0x5A);
    ULONG_PTR information = 0;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, client_->Write(disk, 4096, block.data(), 4096, &information));
    EXPECT_EQ(0u, information);
    ASSERT_NT_SUCCESS(client_->Close(disk));
    ASSERT_EQ(0, commands::RunUnmount(*client_, console_, {"R:"}));
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), image::ReadFileBytes(plain, 4096, 4096));
}

// A second client holds the disk open while the first asks for its unmount, once without waiting
// and once with. Both attempts must name the holder and leave the disk mounted; after the handle
// closes, a plain unmount succeeds.
TEST_F(InProcess, AnUnmountOfABusyVolumeIsReportedBusyNamingItsHoldersAndWaitsOnlyWhenAsked)
{
    std::string plain = MakeImage("plain.img", 16 * 4096);
    commands::ControlChannel control(*client_);
    ASSERT_NT_SUCCESS(control.MountDrive(Settings(plain), u'E'));
    backend::InProcessBackend holder(*host_, host::security::System(), serving::PeerInfo{777, 0, 0, "holder"});
    Handle handle = 0;
    ASSERT_NT_SUCCESS(holder.Open(host::FromUtf8(client_->ListMounts().at(0).device), GENERIC_READ, &handle));

    // Without --wait the request is never sent, so the driver's wait (and
    // the control device's queue) is spared; with it, the command asks
    // again for a while and gives up, and the answer is the same.
    struct Case {
        bool wait;
        // Judged by the command's words on standard error, where it says that it waits for the
        // volume.
        bool driverWaited;
    } cases[] = {{false, false}, {true, true}};
    for (const Case& c : cases) {
        // A console for each row, so the search for the waiting message sees what this attempt
        // said and not an earlier one.
        std::ostringstream out;
        std::ostringstream err;
        ui::Console console{out, err, false};
        try {
            commands::RunUnmount(*client_, console, {"E:", false, c.wait, 3});
            ADD_FAILURE() << "the unmount of a busy volume succeeded, wait " << c.wait;
        } catch (const ui::CommandFailure& failure) {
            EXPECT_EQ(ui::kExitBusy, failure.code) << failure.what();
            EXPECT_NE(std::string::npos, std::string(failure.what()).find("cannot unmount E: while it is in use"))
                << failure.what();
            EXPECT_NE(std::string::npos, std::string(failure.what()).find("pid 777 (holder, 1 handle)"))
                << failure.what();
        }
        EXPECT_EQ(c.driverWaited, err.str().find("waits for the volume") != std::string::npos) << err.str();
        ASSERT_EQ(1u, client_->ListMounts().size()) << "still mounted, wait " << c.wait;
    }

    ASSERT_NT_SUCCESS(holder.Close(handle));
    std::ostringstream sink;
    ui::Console quiet{sink, sink, false};
    EXPECT_EQ(0, commands::RunUnmount(*client_, quiet, {"E:"}));
}

// Mounts E:, F: and G: in that order and holds F:, the middle one. Going newest first, the command
// must unmount G:, report F: and still reach E:, which shows both the order and that a busy disk
// does not end the run.
TEST_F(InProcess, UnmountAllTakesTheNewestFirstAndGoesOnPastABusyDisk)
{
    commands::ControlChannel control(*client_);
    for (char16_t letter : {u'E', u'F', u'G'}) {
        ASSERT_NT_SUCCESS(control.MountDrive(Settings(MakeImage(std::string(1, char(letter)) + ".img", 4096)), letter));
    }
    backend::InProcessBackend holder(*host_, host::security::System(), serving::PeerInfo{778, 0, 0, "holder"});
    Handle handle = 0;
    std::u16string deviceOfF;
    for (const protocol::MountRecord& mount : client_->ListMounts()) {
        if (mount.mountPoint == "\\??\\F:\\") {
            deviceOfF = host::FromUtf8(mount.device);
        }
    }
    ASSERT_NT_SUCCESS(holder.Open(deviceOfF, GENERIC_READ, &handle));

    std::ostringstream out;
    std::ostringstream err;
    ui::Console console{out, err, false};
    // With an empty target and the second field set, the command takes every disk. Unlike the
    // unmount of one busy disk, which throws, it returns the exit code, since it has other disks
    // to go on to.
    EXPECT_EQ(ui::kExitBusy, commands::RunUnmount(*client_, console, {"", true}));
    // Checking the start of the output, not just its presence, is what proves the order: G: first,
    // then the refusal for F:.
    EXPECT_TRUE(err.str().starts_with("marovel: unmounted G:\nmarovel: cannot unmount F: while it is in use"))
        << err.str();
    EXPECT_NE(std::string::npos, err.str().find("unmounted E:")) << err.str();
    ASSERT_EQ(1u, client_->ListMounts().size());
    EXPECT_EQ("\\??\\F:\\", client_->ListMounts()[0].mountPoint);
    ASSERT_NT_SUCCESS(holder.Close(handle));
    EXPECT_EQ(0, commands::RunUnmount(*client_, console, {"", true}));
    EXPECT_TRUE(client_->ListMounts().empty());
}

// A client that runs `afterListing` once the command has its listing, so a
// test can change the disks between the listing and the unmounts.
class ListingThenChange : public ForwardingBackend {
public:
    ListingThenChange(backend::Backend& inner, std::function<void()> afterListing)
        : ForwardingBackend(inner), afterListing_(std::move(afterListing))
    {
    }
    // Takes the listing before it runs the change, so the command is handed a list that is already
    // out of date. The exchange empties the callback before calling it: it runs once, and a second
    // listing by the same command changes nothing more.
    std::vector<protocol::MountRecord> ListMounts() override
    {
        std::vector<protocol::MountRecord> mounts = inner_.ListMounts();
        if (afterListing_) {
            std::exchange(afterListing_, nullptr)();
        }
        return mounts;
    }

private:
    std::function<void()> afterListing_;
};

// `unmount --all` goes on past each disk it cannot unmount and answers with
// the gravest reason: a refusal (exit code 3: here a disk that someone else
// unmounted after the listing) outranks busy (5), whichever came first.
TEST_F(InProcess, UnmountAllAnswersARefusalRatherThanBusyWhicheverComesFirst)
{
    struct Case {
        const char* name;
        std::vector<char16_t> letters;  // mounted in this order, so unmounted in the reverse
        char16_t held;                  // 0: none
        char16_t goneMeanwhile;         // 0: none
        int exitCode;
    } cases[] = {
        {"busy only", {u'E', u'F'}, u'E', 0, ui::kExitBusy},
        {"gone only", {u'E', u'F'}, 0, u'E', ui::kExitRefused},
        {"gone, then busy", {u'E', u'F'}, u'E', u'F', ui::kExitRefused},
        {"busy, then gone", {u'E', u'F'}, u'F', u'E', ui::kExitRefused},
        {"neither", {u'E', u'F'}, 0, 0, 0},
    };
    backend::InProcessBackend holder(*host_, host::security::System(), serving::PeerInfo{781, 0, 0, "holder"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands::ControlChannel control(*client_);
        // Zero stands for no handle, both here and in the cleanup below; the check after the
        // search makes sure a row that wants a held disk really has one.
        Handle handle = 0;
        for (char16_t letter : c.letters) {
            ASSERT_NT_SUCCESS(
                control.MountDrive(Settings(MakeImage(std::string(1, char(letter)) + ".img", 4096)), letter));
        }
        if (c.held != 0) {
            const std::string held = std::string("\\??\\") + char(c.held) + ":\\";
            for (const protocol::MountRecord& mount : client_->ListMounts()) {
                if (mount.mountPoint == held) {
                    ASSERT_NT_SUCCESS(holder.Open(host::FromUtf8(mount.device), GENERIC_READ, &handle));
                }
            }
            ASSERT_NE(0u, handle) << "no disk on the held letter";
        }
        // Unmounts through client_, not through this wrapper, so the change is like that of
        // another client. It runs inside RunUnmount, between the command's listing and its first
        // unmount.
        ListingThenChange client(*client_, [&] {
            if (c.goneMeanwhile != 0) {
                commands::ControlChannel other(*client_);
                EXPECT_NT_SUCCESS(other.UnmountDrive(c.goneMeanwhile));
            }
        });
        std::ostringstream sink;
        ui::Console console{sink, sink, false};
        // F: was mounted last, so it is tried first. In "gone, then busy" F: gives the refusal and
        // E: is busy; in "busy, then gone" it is the other way round. Both must give 3: keeping
        // the first code, or the last, would fail one of the two rows.
        EXPECT_EQ(c.exitCode, commands::RunUnmount(client, console, {"", true})) << sink.str();
        if (handle != 0) {
            ASSERT_NT_SUCCESS(holder.Close(handle));
        }
        // Run after the holder's handle is closed, so whatever the row left mounted goes now. In
        // rows where nothing is left it still must return 0: having no disk to unmount is no
        // failure.
        EXPECT_EQ(0, commands::RunUnmount(*client_, console, {"", true})) << sink.str();
        for (char16_t letter : c.letters) {
            // The rows use the same letters and so the same file names; the next one makes its
            // images anew.
            std::filesystem::remove(Path(std::string(1, char(letter)) + ".img"));
        }
    }
}

TEST_F(InProcess, AnotherUsersDiskShowsItsImageOwnerAndHoldersOnlyToItsOwnerAndAdministrators)
{
    // Ann mounts in her own names, the system globally; a holder keeps each
    // disk open. Bob, a third user, sees only the global disk; an
    // administrator sees both whole. Ann is the running user unless that is
    // root (who may act as anyone): only her mount opens an image as her,
    // so the rule holds for an ordinary developer's run too.
    ASSERT_EQ(0, chmod(folder_.c_str(), 0777));
    std::string annImage = MakeImage("ann.img", 4096);
    std::string systemImage = MakeImage("system.img", 4096);
    // Ann's mount opens the image as her, for writing too, and when the test runs as root she is
    // another user than the file's owner. The system's image needs no such opening up.
    ASSERT_EQ(0, chmod(annImage.c_str(), 0666));
    // Under root she is the uid 65534; otherwise she is whoever runs the test. The other two are
    // counted down from her, for example 1000, 999 and 998, so the three differ from each other
    // and none is root for an ordinary user's uid.
    const uid_t annUid = geteuid() == 0 ? 65534 : geteuid();
    const gid_t annGid = geteuid() == 0 ? 65534 : getegid();
    const uid_t bobUid = annUid - 1;
    const uid_t adminUid = annUid - 2;
    backend::InProcessBackend ann(*host_, host::security::User(annUid, annGid),
                                  serving::PeerInfo{601, annUid, annGid, "ann"});
    backend::InProcessBackend bob(*host_, host::security::User(bobUid, bobUid),
                                  serving::PeerInfo{602, bobUid, bobUid, "bob"});
    backend::InProcessBackend admin(*host_, host::security::Administrator(adminUid, adminUid),
                                    serving::PeerInfo{603, adminUid, adminUid, "adm"});
    backend::InProcessBackend system(*host_, host::security::System(), serving::PeerInfo{604, 0, 0, "root"});
    {
        commands::ControlChannel annControl(ann);
        ASSERT_NT_SUCCESS(annControl.MountDrive(Settings(annImage), u'J'));
        commands::ControlChannel control(system);
        ASSERT_NT_SUCCESS(control.MountDrive(Settings(systemImage), u'K'));
    }
    backend::InProcessBackend holder(*host_, host::security::System(), serving::PeerInfo{779, 0, 0, "holder"});
    std::vector<Handle> handles;
    // The system's listing shows both disks, Ann's included, and gives their device names. The
    // holder opens them by those, as J: is a name in Ann's own namespace.
    for (const protocol::MountRecord& mount : system.ListMounts()) {
        Handle handle = 0;
        ASSERT_NT_SUCCESS(holder.Open(host::FromUtf8(mount.device), GENERIC_READ, &handle));
        handles.push_back(handle);
    }
    ASSERT_EQ(2u, handles.size());

    struct Case {
        const char* viewer;
        backend::Backend* client;
        const char* disk;
        // Whether the disk appears in the viewer's list at all. Bob does not see J:, because its
        // letter is Ann's own, but K: is global and appears for all three.
        bool listed;
        // Whether the image, the owner, the open handles and the holders are shown too. Ann sees
        // that K: exists but not these, since it is the system's.
        bool detailed;
    } cases[] = {
        {"ann", &ann, "\\??\\J:\\", true, true},     {"ann", &ann, "\\??\\K:\\", true, false},
        {"bob", &bob, "\\??\\J:\\", false, false},   {"bob", &bob, "\\??\\K:\\", true, false},
        {"admin", &admin, "\\??\\J:\\", true, true}, {"admin", &admin, "\\??\\K:\\", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.viewer) + " looking at " + c.disk);
        const protocol::MountRecord* found = nullptr;
        // Kept in a variable because found points into it; looping over the call's result directly
        // would leave the pointer dangling.
        std::vector<protocol::MountRecord> mounts = c.client->ListMounts();
        for (const protocol::MountRecord& mount : mounts) {
            found = mount.mountPoint == c.disk ? &mount : found;
        }
        ASSERT_EQ(c.listed, found != nullptr);
        if (!found) {
            continue;
        }
        EXPECT_EQ(!c.detailed, found->withheld);
        EXPECT_EQ(c.detailed, !found->image.empty());
        // The disk has one open handle in every row, so 0 here means that the number was withheld,
        // not that nobody holds the disk.
        EXPECT_EQ(c.detailed ? 1u : 0u, found->openHandles);
        EXPECT_EQ(c.detailed, !found->ownerName.empty());
        // Asked by device name and, below, by mount point: both ways must give the same answer, so
        // a viewer without the details does not learn the holder from either.
        EXPECT_EQ(c.detailed ? 1u : 0u, c.client->Holders(host::FromUtf8(found->device)).size());
        EXPECT_EQ(c.detailed ? 1u : 0u, c.client->Holders(host::FromUtf8(c.disk)).size());
    }
    for (Handle handle : handles) {
        ASSERT_NT_SUCCESS(holder.Close(handle));
    }
    commands::ControlChannel control(system);
    EXPECT_NT_SUCCESS(control.UnmountDrive(u'K'));
    commands::ControlChannel annControl(ann);
    EXPECT_NT_SUCCESS(annControl.UnmountDrive(u'J'));
}

// How a disk is unlocked, where its data lies in the image and when it was
// mounted are only its owner's business: another user sees none of it, in
// the records or in what list and status print. The owner is this process's
// own user and the other user uid+1, so it runs without root.
TEST_F(InProcess, AnotherUsersDiskWithholdsItsKeySourceDataOffsetAndMountTime)
{
    image::ImageKey key = image::ImageKey::Random();
    std::string secret = MakeImage("secret.img", 8 * 4096, &key);
    // The process's own user, so that the owner's mount can open the image this test has just
    // made.
    backend::InProcessBackend owner(*host_, host::security::User(geteuid(), getegid()),
                                    serving::PeerInfo{701, geteuid(), getegid(), "owner"});
    backend::InProcessBackend other(*host_, host::security::User(geteuid() + 1, getegid() + 1),
                                    serving::PeerInfo{702, geteuid() + 1, getegid() + 1, "other"});
    commands::MountSettings volume = Settings(secret, &key);
    volume.named = true;
    volume.name = u"vault";  // a volume's link is global: the other user sees the disk
    // Leaves 7 of the image's 8 blocks, 28672 bytes, as the disk's size, which every viewer may
    // see. It also gives the records an offset that is not zero, so that withholding it can be
    // noticed.
    volume.dataOffset = 4096;
    // The command's word, which the headerless image alone would not show.
    volume.keySource = protocol::KeySource::PassphraseHeaderFile;
    std::u16string mountPoint;
    {
        commands::ControlChannel control(owner);
        ASSERT_NT_SUCCESS(control.MountVolume(volume, &mountPoint));
    }
    struct Case {
        const char* viewer;
        backend::Backend* client;
        bool detailed;
    } cases[] = {
        {"its owner", &owner, true},
        {"another user", &other, false},
        {"an administrator", client_.get(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewer);
        std::vector<protocol::MountRecord> mounts = c.client->ListMounts();
        ASSERT_EQ(1u, mounts.size());
        const protocol::MountRecord& mount = mounts[0];
        EXPECT_EQ(!c.detailed, mount.withheld);
        // A withheld record says Unknown, and 0 for the offset and the time, rather than dropping
        // the fields; withheld is what tells such a value from a real one.
        EXPECT_EQ(c.detailed ? protocol::KeySource::PassphraseHeaderFile : protocol::KeySource::Unknown,
                  mount.keySource);
        EXPECT_EQ(c.detailed ? 4096u : 0u, mount.dataOffset);
        EXPECT_EQ(c.detailed, mount.mountedAt != 0);
        // What everyone who sees the disk may know.
        EXPECT_TRUE(mount.encrypted);
        EXPECT_TRUE(mount.readOnly);
        EXPECT_EQ(7u * 4096, mount.size);

        // In JSON the withheld fields are null, not 0 or an empty text as in the record, so a
        // script cannot mistake a hidden offset for a disk that starts at 0. The keys and
        // detailsWithheld are there for every viewer.
        ui::Json json = commands::DiskJson(mount);
        for (const char* field : {"keySource", "dataOffset", "mountedAt", "image", "owner"}) {
            EXPECT_EQ(c.detailed, !json[field].is_null()) << field;
        }
        EXPECT_EQ(!c.detailed, json["detailsWithheld"].get<bool>());
        EXPECT_FALSE(json["sizeBytes"].is_null());

        std::ostringstream out;
        std::ostringstream err;
        ui::Console console{out, err, false};
        ASSERT_EQ(0, commands::RunList(*c.client, console, false));
        EXPECT_EQ(c.detailed, out.str().find("passphrase header file") != std::string::npos) << out.str();
        // The blanks on both sides keep the search from matching digits inside a longer number.
        EXPECT_EQ(c.detailed, out.str().find(" 4096 ") != std::string::npos) << out.str();
        out.str("");
        ASSERT_EQ(0, commands::RunStatus(*c.client, console, "MarovelDisk_vault", false));
        EXPECT_EQ(c.detailed,
                  out.str().find("key from a header file of its own, opened with a passphrase") != std::string::npos)
            << out.str();
        EXPECT_EQ(c.detailed, out.str().find("offset 4096") != std::string::npos) << out.str();
        // Where the time is withheld, status keeps the line and prints a dash in its place.
        EXPECT_EQ(!c.detailed, out.str().find("mounted since: - (") != std::string::npos) << out.str();
    }
    commands::ControlChannel control(owner);
    EXPECT_NT_SUCCESS(control.UnmountVolume(mountPoint));
}

}  // namespace
}  // namespace marovel::test
