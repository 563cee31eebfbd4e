// Key slots, header upgrade and header backup with the real binary and
// daemon: several secrets open one image to the same bytes, a removed slot
// is gone from the file, a version-1 image keeps mounting and upgrades, and
// a damaged header comes back from its backup with the data untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "cli/image/image_file.h"
#include "cli/image/key_wrap.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

constexpr size_t kDisk = 64 * 1024;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool FileHolds(const std::vector<uint8_t>& file, const uint8_t* bytes, size_t size)
{
    return std::search(file.begin(), file.end(), bytes, bytes + size) != file.end();
}

class ImageKeySlots : public EndToEnd {
protected:
    // Mounts with `secret` on stdin (a passphrase) or `keyFile`, reads the
    // whole disk, unmounts; the mount's exit code when it fails.
    int ReadDisk(const std::string& image, const std::string& passphrase, std::vector<uint8_t>* bytes,
                 const std::string& keyFile = "", std::vector<std::string> extra = {})
    {
        std::vector<std::string> mount = {"mount", Path(image), "--drive", "E"};
        if (keyFile.empty()) {
            mount.insert(mount.end(), {"--passphrase-fd", "0"});
        } else {
            mount.insert(mount.end(), {"--key-file", Path(keyFile)});
        }
        mount.insert(mount.end(), extra.begin(), extra.end());
        CommandResult mounted = Marovel(mount, passphrase + "\n");
        if (mounted.exitCode != 0) {
            lastError_ = mounted.err;
            return mounted.exitCode;
        }
        CommandResult read = Marovel({"read", "E:", "-o", Path("read.bin")});
        EXPECT_EQ(0, read.exitCode) << read.Describe();
        EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
        *bytes = ReadFile("read.bin");
        return 0;
    }

    void WriteDisk(const std::string& image, const std::string& passphrase, const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(0,
                  Marovel({"mount", Path(image), "--drive", "E", "--passphrase-fd", "0"}, passphrase + "\n").exitCode);
        WriteFile("payload.bin", bytes);
        CommandResult wrote = Marovel({"write", "E:", "-i", Path("payload.bin")});
        ASSERT_EQ(0, wrote.exitCode) << wrote.Describe();
        ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    }

    CommandResult AddPassphrase(const std::string& image, const std::string& current, const std::string& added)
    {
        return Marovel({"image", "key", "add", Path(image), "--passphrase-fd", "0", "--new-passphrase-fd", "0",
                        "--kdf-log2n", "10"},
                       current + "\n" + added + "\n" + added + "\n");
    }

    std::vector<uint8_t> DataRegion(const std::string& image)
    {
        std::vector<uint8_t> file = ReadFile(image);
        return std::vector<uint8_t>(file.begin() + 4096, file.end());
    }

    std::string lastError_;
};

TEST_F(ImageKeySlots, TwoPassphrasesAndARecoveryKeyOpenOneImageToTheSameBytes)
{
    CreateEncryptedImage("disk.img", "64K", "first");
    const std::vector<uint8_t> payload = Pattern(kDisk, 5);
    WriteDisk("disk.img", "first", payload);

    CommandResult second = AddPassphrase("disk.img", "first", "second");
    ASSERT_EQ(0, second.exitCode) << second.Describe();
    EXPECT_TRUE(Contains(second.out, "added key slot 1")) << second.out;
    // The second passphrase unlocks the next addition: any slot will do.
    CommandResult recovery = Marovel({"image", "key", "add", Path("disk.img"), "--passphrase-fd", "0",
                                      "--recovery-key"},
                                     "second\n");
    ASSERT_EQ(0, recovery.exitCode) << recovery.Describe();
    EXPECT_TRUE(Contains(recovery.out, "added key slot 2")) << recovery.out;
    // The key is the one line of 64 hexadecimal digits.
    std::string hex;
    for (size_t start = 0; start < recovery.out.size();) {
        size_t end = recovery.out.find('\n', start);
        std::string line = recovery.out.substr(start, end - start);
        if (line.size() == 64 && line.find_first_not_of("0123456789abcdef") == std::string::npos) {
            hex = line;
        }
        start = end == std::string::npos ? recovery.out.size() : end + 1;
    }
    ASSERT_EQ(64u, hex.size()) << recovery.out;
    WriteFile("recovery.key", std::vector<uint8_t>(hex.begin(), hex.end()), 0600);

    std::vector<uint8_t> viaFirst, viaSecond, viaRecovery, viaSlot;
    ASSERT_EQ(0, ReadDisk("disk.img", "first", &viaFirst)) << lastError_;
    ASSERT_EQ(0, ReadDisk("disk.img", "second", &viaSecond)) << lastError_;
    ASSERT_EQ(0, ReadDisk("disk.img", "", &viaRecovery, "recovery.key")) << lastError_;
    EXPECT_EQ(payload, viaFirst);
    EXPECT_EQ(payload, viaSecond);
    EXPECT_EQ(payload, viaRecovery);
    // --slot tries that slot alone.
    EXPECT_EQ(3, ReadDisk("disk.img", "second", &viaSlot, "", {"--slot", "0"}));
    EXPECT_TRUE(Contains(lastError_, "wrong passphrase")) << lastError_;
    ASSERT_EQ(0, ReadDisk("disk.img", "second", &viaSlot, "", {"--slot", "1"})) << lastError_;
    EXPECT_EQ(payload, viaSlot);
    // A passphrase is not a key file: the recovery key's digits typed as a
    // passphrase open nothing.
    EXPECT_EQ(3, ReadDisk("disk.img", hex, &viaSlot));

    CommandResult list = Marovel({"image", "key", "list", Path("disk.img"), "--json"});
    ASSERT_EQ(0, list.exitCode) << list.Describe();
    EXPECT_TRUE(Contains(list.out, "\"slot\":0,\"kind\":\"passphrase\"")) << list.out;
    EXPECT_TRUE(Contains(list.out, "\"slot\":1,\"kind\":\"passphrase\"")) << list.out;
    EXPECT_TRUE(Contains(list.out, "\"slot\":2,\"kind\":\"key-file\"")) << list.out;
    EXPECT_TRUE(Contains(list.out, "\"n\":1024")) << list.out;
    EXPECT_FALSE(Contains(list.out, hex)) << "the listing never holds key material";
}

TEST_F(ImageKeySlots, ARemovedSlotNoLongerOpensAndItsBytesAreGoneFromTheFile)
{
    CreateEncryptedImage("disk.img", "64K", "keep");
    ASSERT_EQ(0, AddPassphrase("disk.img", "keep", "drop").exitCode);
    std::vector<uint8_t> before = ReadFile("disk.img");
    // Slot 1 is bytes 192..319: its salt at +32, wrapped key at +76, tag at +108.
    const std::vector<uint8_t> slot(before.begin() + 192, before.begin() + 320);
    ASSERT_NE(std::vector<uint8_t>(128, 0), slot);

    // The slot's own passphrase does not authorise its removal...
    CommandResult own = Marovel({"image", "key", "remove", Path("disk.img"), "1", "--passphrase-fd", "0"}, "drop\n");
    EXPECT_EQ(3, own.exitCode) << own.Describe();
    EXPECT_TRUE(Contains(own.err, "nothing was changed")) << own.err;
    EXPECT_EQ(before, ReadFile("disk.img"));
    // ...another slot's does.
    CommandResult removed = Marovel({"image", "key", "remove", Path("disk.img"), "1", "--passphrase-fd", "0"},
                                    "keep\n");
    ASSERT_EQ(0, removed.exitCode) << removed.Describe();
    EXPECT_TRUE(Contains(removed.err, "copies of the old header")) << removed.err;

    std::vector<uint8_t> after = ReadFile("disk.img");
    EXPECT_EQ(std::vector<uint8_t>(128, 0), std::vector<uint8_t>(after.begin() + 192, after.begin() + 320));
    EXPECT_FALSE(FileHolds(after, slot.data() + 32, 32)) << "the slot's salt is still in the file";
    EXPECT_FALSE(FileHolds(after, slot.data() + 76, 32)) << "the slot's wrapped key is still in the file";
    EXPECT_FALSE(FileHolds(after, slot.data() + 108, 16)) << "the slot's tag is still in the file";
    EXPECT_EQ(std::vector<uint8_t>(before.begin() + 4096, before.end()), DataRegion("disk.img"));

    std::vector<uint8_t> bytes;
    EXPECT_EQ(3, ReadDisk("disk.img", "drop", &bytes));
    EXPECT_EQ(0, ReadDisk("disk.img", "keep", &bytes)) << lastError_;

    // The last slot stays, whatever the secret; --force lets a slot's own
    // secret remove it while another slot remains.
    CommandResult last = Marovel({"image", "key", "remove", Path("disk.img"), "0", "--force", "--passphrase-fd", "0"},
                                 "keep\n");
    EXPECT_EQ(3, last.exitCode) << last.Describe();
    EXPECT_TRUE(Contains(last.err, "last")) << last.err;
    ASSERT_EQ(0, AddPassphrase("disk.img", "keep", "again").exitCode);
    CommandResult forced = Marovel({"image", "key", "remove", Path("disk.img"), "1", "--force", "--passphrase-fd", "0"},
                                   "again\n");
    EXPECT_EQ(0, forced.exitCode) << forced.Describe();
    EXPECT_EQ(3, ReadDisk("disk.img", "again", &bytes));
    CommandResult empty = Marovel({"image", "key", "remove", Path("disk.img"), "5", "--passphrase-fd", "0"}, "keep\n");
    EXPECT_EQ(3, empty.exitCode) << empty.Describe();
    EXPECT_TRUE(Contains(empty.err, "empty")) << empty.err;
}

TEST_F(ImageKeySlots, ChangingAPassphraseRewritesOnlyItsOwnSlotWithTheNewCost)
{
    CreateEncryptedImage("disk.img", "64K", "one");
    ASSERT_EQ(0, AddPassphrase("disk.img", "one", "two").exitCode);
    std::vector<uint8_t> before = ReadFile("disk.img");
    CommandResult changed = Marovel({"image", "passphrase", Path("disk.img"), "--passphrase-fd", "0",
                                     "--new-passphrase-fd", "0", "--kdf-log2n", "11"},
                                    "two\nthree\nthree\n");
    ASSERT_EQ(0, changed.exitCode) << changed.Describe();
    EXPECT_NE(std::string::npos, changed.out.find("key slot 1")) << changed.out;
    std::vector<uint8_t> after = ReadFile("disk.img");
    EXPECT_EQ(std::vector<uint8_t>(before.begin() + 64, before.begin() + 192),
              std::vector<uint8_t>(after.begin() + 64, after.begin() + 192))
        << "slot 0 is untouched";
    CommandResult list = Marovel({"image", "key", "list", Path("disk.img"), "--json"});
    EXPECT_NE(std::string::npos, list.out.find("\"slot\":1,\"kind\":\"passphrase\",\"added\"")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("\"n\":2048")) << "the new N is written: " << list.out;
    EXPECT_NE(std::string::npos, list.out.find("\"n\":4096")) << "slot 0 keeps its N: " << list.out;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(3, ReadDisk("disk.img", "two", &bytes));
    EXPECT_EQ(0, ReadDisk("disk.img", "three", &bytes)) << lastError_;
    EXPECT_EQ(0, ReadDisk("disk.img", "one", &bytes)) << lastError_;

    // Parameters past the memory bound are refused before anything is written.
    CommandResult costly = Marovel({"image", "key", "add", Path("disk.img"), "--passphrase-fd", "0",
                                    "--new-passphrase-fd", "0", "--kdf-log2n", "24"},
                                   "one\nfour\nfour\n");
    EXPECT_EQ(2, costly.exitCode) << costly.Describe();
    EXPECT_NE(std::string::npos, costly.err.find("1 GiB")) << costly.err;
    EXPECT_EQ(after, ReadFile("disk.img"));
}

TEST_F(ImageKeySlots, ReencryptSealsEverySlotWhoseSecretIsGivenAndLosesNoneUnasked)
{
    CreateEncryptedImage("disk.img", "64K", "one");
    const std::vector<uint8_t> payload = Pattern(kDisk, 41);
    WriteDisk("disk.img", "one", payload);
    ASSERT_EQ(0, AddPassphrase("disk.img", "one", "two").exitCode);
    WriteFile("slot.key", Pattern(32, 99), 0600);
    WriteFile("two.pass", {'t', 'w', 'o', '\n'}, 0600);
    CommandResult keyed = Marovel({"image", "key", "add", Path("disk.img"), "--passphrase-fd", "0", "--new-key-file",
                                   Path("slot.key")},
                                  "one\n");
    ASSERT_EQ(0, keyed.exitCode) << keyed.Describe();
    ASSERT_EQ(0, Marovel({"image", "header", "backup", Path("disk.img"), Path("old.header")}).exitCode);
    const std::vector<uint8_t> before = ReadFile("disk.img");

    // Slots 1 and 2 would be lost: refused, naming them.
    CommandResult partial = Marovel({"image", "reencrypt", Path("disk.img"), "--passphrase-fd", "0"}, "one\n");
    EXPECT_EQ(3, partial.exitCode) << partial.Describe();
    EXPECT_NE(std::string::npos, partial.err.find("slot(s) 1, 2")) << partial.err;
    EXPECT_EQ(before, ReadFile("disk.img"));

    CommandResult all = Marovel({"image", "reencrypt", Path("disk.img"), "--passphrase-fd", "0",
                                 "--also-passphrase-file", Path("two.pass"), "--also-key-file", Path("slot.key")},
                                "one\n");
    ASSERT_EQ(0, all.exitCode) << all.Describe();
    EXPECT_NE(std::string::npos, all.out.find("sealed anew: 0 1 2")) << all.out;
    EXPECT_NE(std::vector<uint8_t>(before.begin() + 4096, before.end()), DataRegion("disk.img"))
        << "the data is under another key now";
    std::vector<uint8_t> viaOne, viaTwo, viaKey;
    ASSERT_EQ(0, ReadDisk("disk.img", "one", &viaOne)) << lastError_;
    ASSERT_EQ(0, ReadDisk("disk.img", "two", &viaTwo)) << lastError_;
    ASSERT_EQ(0, ReadDisk("disk.img", "", &viaKey, "slot.key")) << lastError_;
    EXPECT_EQ(payload, viaOne);
    EXPECT_EQ(payload, viaTwo);
    EXPECT_EQ(payload, viaKey);
    // The header from before holds the old key: it no longer fits the data.
    CommandResult stale = Marovel({"image", "header", "restore", Path("disk.img"), Path("old.header"),
                                   "--passphrase-fd", "0"},
                                  "one\n");
    EXPECT_EQ(3, stale.exitCode) << stale.Describe();
    EXPECT_NE(std::string::npos, stale.err.find("another data key")) << stale.err;

    // --drop-other-slots keeps only what the secret given opens.
    CommandResult dropped = Marovel({"image", "reencrypt", Path("disk.img"), "--passphrase-fd", "0",
                                     "--drop-other-slots"},
                                    "two\n");
    ASSERT_EQ(0, dropped.exitCode) << dropped.Describe();
    CommandResult list = Marovel({"image", "key", "list", Path("disk.img")});
    EXPECT_EQ(std::string::npos, list.out.find("slot 0")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("slot 1")) << list.out;
    EXPECT_EQ(std::string::npos, list.out.find("slot 2")) << list.out;
    EXPECT_EQ(3, ReadDisk("disk.img", "one", &viaOne));
    ASSERT_EQ(0, ReadDisk("disk.img", "two", &viaTwo)) << lastError_;
    EXPECT_EQ(payload, viaTwo);
}

TEST_F(ImageKeySlots, AVersionOneImageStillMountsAndUpgrades)
{
    // A version-1 image as earlier marovel releases made it.
    image::ImageKey key = image::ImageKey::Random();
    image::SecretBytes passphrase("old", 3);
    image::CreateImageOptions create;
    create.path = Path("v1.img");
    create.size = kDisk;
    create.kind = image::ImageKind::Passphrase;
    create.passphrase = &passphrase;
    create.key = &key;
    create.scrypt.n = 1 << 10;
    image::CreateImage(create);
    ASSERT_EQ(1u, image::ProbeImage(Path("v1.img")).version);

    const std::vector<uint8_t> payload = Pattern(kDisk, 11);
    WriteDisk("v1.img", "old", payload);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(0, ReadDisk("v1.img", "old", &bytes)) << lastError_;
    EXPECT_EQ(payload, bytes);

    CommandResult add = AddPassphrase("v1.img", "old", "new");
    EXPECT_EQ(3, add.exitCode) << add.Describe();
    EXPECT_TRUE(Contains(add.err, "image upgrade")) << add.err;
    const std::vector<uint8_t> data = DataRegion("v1.img");

    EXPECT_EQ(3, Marovel({"image", "upgrade", Path("v1.img"), "--passphrase-fd", "0"}, "wrong\n").exitCode);
    EXPECT_EQ(1u, image::ProbeImage(Path("v1.img")).version) << "a refused upgrade changes nothing";
    CommandResult upgraded = Marovel({"image", "upgrade", Path("v1.img"), "--passphrase-fd", "0"}, "old\n");
    ASSERT_EQ(0, upgraded.exitCode) << upgraded.Describe();
    CommandResult info = Marovel({"image", "info", Path("v1.img"), "--json"});
    EXPECT_TRUE(Contains(info.out, "\"version\":2")) << info.out;
    EXPECT_TRUE(Contains(info.out, "\"n\":1024")) << "the slot keeps the scrypt cost: " << info.out;
    EXPECT_EQ(data, DataRegion("v1.img")) << "the upgrade touches only the header";
    EXPECT_FALSE(std::filesystem::exists(image::ReplacedHeaderCopyPath(Path("v1.img"))));

    ASSERT_EQ(0, ReadDisk("v1.img", "old", &bytes)) << lastError_;
    EXPECT_EQ(payload, bytes);
    ASSERT_EQ(0, AddPassphrase("v1.img", "old", "new").exitCode);
    ASSERT_EQ(0, ReadDisk("v1.img", "new", &bytes)) << lastError_;
    EXPECT_EQ(payload, bytes);
    EXPECT_EQ(3, Marovel({"image", "upgrade", Path("v1.img"), "--passphrase-fd", "0"}, "old\n").exitCode)
        << "a version-2 header is not upgraded again";
}

TEST_F(ImageKeySlots, ADamagedHeaderRestoresFromItsBackupWithTheDisksBytesUnchanged)
{
    CreateEncryptedImage("disk.img", "64K", "pw");
    const std::vector<uint8_t> payload = Pattern(kDisk, 23);
    WriteDisk("disk.img", "pw", payload);

    ASSERT_EQ(0, Marovel({"image", "header", "backup", Path("disk.img"), Path("disk.header")}).exitCode);
    struct stat status {};
    ASSERT_EQ(0, stat(Path("disk.header").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_EQ(4096, status.st_size);
    CommandResult again = Marovel({"image", "header", "backup", Path("disk.img"), Path("disk.header")});
    EXPECT_EQ(3, again.exitCode) << "an existing backup is never overwritten: " << again.Describe();

    // Damage inside slot 0's wrapped key.
    std::vector<uint8_t> file = ReadFile("disk.img");
    const std::vector<uint8_t> data(file.begin() + 4096, file.end());
    file[64 + 80] ^= 0x40;
    WriteFile("disk.img", file, 0600);
    CommandResult info = Marovel({"image", "info", Path("disk.img")});
    EXPECT_EQ(3, info.exitCode) << info.Describe();
    EXPECT_TRUE(Contains(info.out, "damaged")) << info.out;
    EXPECT_TRUE(Contains(info.out, "checksum")) << info.out;
    CommandResult json = Marovel({"image", "info", Path("disk.img"), "--json"});
    EXPECT_TRUE(Contains(json.out, "\"damaged\":true")) << json.out;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(3, ReadDisk("disk.img", "pw", &bytes));
    EXPECT_TRUE(Contains(lastError_, "damaged")) << lastError_;

    // A wrong secret, or another image's backup, is refused.
    CreateEncryptedImage("other.img", "64K", "pw");
    ASSERT_EQ(0, Marovel({"image", "header", "backup", Path("other.img"), Path("other.header")}).exitCode);
    CommandResult wrong = Marovel({"image", "header", "restore", Path("disk.img"), Path("disk.header"),
                                   "--passphrase-fd", "0"},
                                  "nope\n");
    EXPECT_EQ(3, wrong.exitCode) << wrong.Describe();
    CommandResult foreign = Marovel({"image", "header", "restore", Path("other.img"), Path("disk.header"),
                                     "--passphrase-fd", "0"},
                                    "pw\n");
    EXPECT_EQ(3, foreign.exitCode) << foreign.Describe();
    EXPECT_TRUE(Contains(foreign.err, "another data key")) << foreign.err;
    EXPECT_EQ(file, ReadFile("disk.img")) << "a refused restore changes nothing";

    CommandResult restored = Marovel({"image", "header", "restore", Path("disk.img"), Path("disk.header"),
                                      "--passphrase-fd", "0"},
                                     "pw\n");
    ASSERT_EQ(0, restored.exitCode) << restored.Describe();
    EXPECT_EQ(data, DataRegion("disk.img")) << "the restore touches only the header";
    EXPECT_FALSE(std::filesystem::exists(image::ReplacedHeaderCopyPath(Path("disk.img"))));
    EXPECT_EQ(0, Marovel({"image", "info", Path("disk.img")}).exitCode);
    ASSERT_EQ(0, ReadDisk("disk.img", "pw", &bytes)) << lastError_;
    EXPECT_EQ(payload, bytes);
}

TEST_F(ImageKeySlots, AnUnfinishedHeaderChangeLeavesTheReplacedHeaderToRestore)
{
    CreateEncryptedImage("disk.img", "64K", "pw");
    const std::vector<uint8_t> payload = Pattern(kDisk, 31);
    WriteDisk("disk.img", "pw", payload);
    // What a crash between the copy and the new header's write leaves: the
    // copy of the old header beside the image, and a torn header in it.
    std::vector<uint8_t> file = ReadFile("disk.img");
    const std::string copy = image::ReplacedHeaderCopyPath(Path("disk.img"));
    const std::string copyName = copy.substr(copy.rfind('/') + 1);
    WriteFile(copyName, std::vector<uint8_t>(file.begin(), file.begin() + 4096), 0600);
    std::fill(file.begin() + 600, file.begin() + 4096, 0xEE);
    WriteFile("disk.img", file, 0600);

    CommandResult add = AddPassphrase("disk.img", "pw", "more");
    EXPECT_EQ(3, add.exitCode) << add.Describe();
    EXPECT_TRUE(Contains(add.err, "did not finish")) << add.err;
    CommandResult restored = Marovel({"image", "header", "restore", Path("disk.img"), copy, "--passphrase-fd", "0"},
                                     "pw\n");
    ASSERT_EQ(0, restored.exitCode) << restored.Describe();
    EXPECT_FALSE(std::filesystem::exists(copy)) << "the copy goes once it is back in place";
    std::vector<uint8_t> bytes;
    ASSERT_EQ(0, ReadDisk("disk.img", "pw", &bytes)) << lastError_;
    EXPECT_EQ(payload, bytes);
    EXPECT_EQ(0, AddPassphrase("disk.img", "pw", "more").exitCode);
}

}  // namespace
}  // namespace marovel::test
