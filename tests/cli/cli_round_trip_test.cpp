// The marovel binary against a real daemon, each command its own process:
// the main job round trip, passphrases, what is printed, exit codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "cli/image/block_cipher.h"
#include "cli/image/image_file.h"
#include "cli/image/image_unlock.h"
#include "cli/image/key_wrap.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

using CliRoundTripConcurrency = EndToEnd;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Unlocks the image with the library itself, without the daemon or the command. It uses EXPECT
// because gtest's fatal assertions need a function returning void; after a failed unlock the
// caller goes on with whatever key holds.
image::ImageKey UnlockInTest(const std::string& path, const char* passphrase)
{
    image::ImageProbe probe = image::ProbeImage(path);
    EXPECT_TRUE(probe.Valid()) << probe.problem;
    image::ImageKey key;
    // The passphrase is passed without a line end, while the commands read it from a line such as
    // "hunter2\n": the newline is not part of the secret.
    image::SlotSecret secret{image::SlotKind::Passphrase, image::SecretBytes(passphrase, std::strlen(passphrase))};
    EXPECT_EQ(image::UnlockStatus::Unlocked, image::UnlockImage(probe, secret, {}, &key).status);
    return key;
}

TEST_F(CliRoundTripConcurrency, AnEncryptedImageRoundTripsThroughMountWriteUnmountMountRead)
{
    CreateEncryptedImage("secret.img", "1M", "hunter2");
    CommandResult mounted = Marovel({"mount", Path("secret.img"), "--drive", "E", "--passphrase-fd", "0"}, "hunter2\n");
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    // Standard output carries just the mount point, which a script can take as it is; the
    // description for people goes to standard error.
    EXPECT_EQ("E:\n", mounted.out);
    EXPECT_TRUE(Contains(mounted.err, "read-write, encrypted (passphrase), 1 MiB")) << mounted.err;

    // 10000 bytes from offset 1000: partial blocks at both ends.
    std::vector<uint8_t> payload = Pattern(10000, 3);
    WriteFile("payload.bin", payload);
    // The write covers bytes 1000 to 11000. With 4096-byte blocks that is the tail of block 0, the
    // whole of block 1 and the first 2808 bytes of block 2, so the two outer blocks have to be
    // decrypted, merged and encrypted again.
    CommandResult wrote = Marovel({"write", "E:", "--offset", "1000", "-i", Path("payload.bin")});
    ASSERT_EQ(0, wrote.exitCode) << wrote.Describe();
    CommandResult unmounted = Marovel({"unmount", "E:"});
    ASSERT_EQ(0, unmounted.exitCode) << unmounted.Describe();

    // The second mount is a new one under another letter, so the data must come back through the
    // image file. The letter is given in lower case here and used as F: below, which shows that
    // its case does not matter.
    CommandResult again = Marovel({"mount", Path("secret.img"), "--drive", "f", "--read-only", "--passphrase-fd", "0"},
                                  "hunter2\n");
    ASSERT_EQ(0, again.exitCode) << again.Describe();
    CommandResult read = Marovel({"read", "F:", "--length", "16K", "-o", Path("back.bin")});
    ASSERT_EQ(0, read.exitCode) << read.Describe();
    std::vector<uint8_t> back = ReadFile("back.bin");
    // 16K is four whole blocks, which leaves room to check both sides of the payload.
    ASSERT_EQ(16384u, back.size());
    EXPECT_EQ(std::vector<uint8_t>(1000, 0), std::vector<uint8_t>(back.begin(), back.begin() + 1000))
        << "the bytes before the write kept their zeros";
    EXPECT_EQ(payload, std::vector<uint8_t>(back.begin() + 1000, back.begin() + 11000));
    // The bytes from 11000 to 16384 include the rest of block 2, which was rewritten with the
    // payload's end, and block 3, which was not touched. Both must still read as zeros.
    EXPECT_EQ(std::vector<uint8_t>(16384 - 11000, 0), std::vector<uint8_t>(back.begin() + 11000, back.end()));
    ASSERT_EQ(0, Marovel({"unmount", "F:"}).exitCode);

    // The file holds ciphertext that decrypts to the same bytes.
    std::vector<uint8_t> stored = image::ReadFileBytes(Path("secret.img"), 4096, 16384);
    // The data starts 4096 bytes into the file, after the header, which is where the stored bytes
    // were read from. Finding the payload's first 64 bytes there would mean that plain data had
    // reached the file; the end iterator means they were not found.
    EXPECT_EQ(stored.end(), std::search(stored.begin(), stored.end(), payload.begin(), payload.begin() + 64));
    image::ImageKey key = UnlockInTest(Path("secret.img"), "hunter2");
    // Position 0 is the start of the disk, not of the file, so the header's 4096 bytes do not
    // count. Decryption works in place, and stored then has to match what the daemon returned, the
    // zeros around the payload included.
    image::BlockCipher(key.aesKey(), key.ivSeed()).Decrypt(0, stored);
    EXPECT_EQ(back, stored);
}

// A read of several of the daemon's largest transfers goes on two
// connections, chunks alternating between them: every chunk must land in
// its place in the output, the last one short, from an offset inside a block.
TEST_F(CliRoundTripConcurrency, AReadOfManyChunksComesOutInOrder)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "6M"}).exitCode);
    std::vector<uint8_t> disk = Pattern(6 << 20, 7);
    // A plain image has no header, so the file's bytes are the disk's bytes from offset 0. Filling
    // the file before the mount sets the expected content without going through the write command
    // that other tests cover.
    WriteFile("plain.img", disk);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    // The first case reads the whole disk. The second starts at 1000 and ends at 4207649, inside a
    // block at both ends. The third ends at 1052673, which is 257 blocks and one byte, so its tail
    // is a single byte.
    for (const Case& c : {Case{0, 6u << 20}, Case{1000, (4u << 20) + 12345}, Case{4096, (1u << 20) + 1}}) {
        CommandResult read = Marovel({"read", "E:", "--offset", std::to_string(c.offset), "--length",
                                      std::to_string(c.length), "-o", Path("back.bin")});
        ASSERT_EQ(0, read.exitCode) << read.Describe();
        // Vector equality compares the sizes too. The lengths fall from case to case while
        // back.bin keeps its name, so bytes left over from a longer earlier read would fail here.
        EXPECT_TRUE(ReadFile("back.bin") == std::vector<uint8_t>(disk.begin() + static_cast<long>(c.offset),
                                                                 disk.begin() + static_cast<long>(c.offset + c.length)))
            << "read of " << c.length << " bytes at " << c.offset << " came out of order or incomplete";
    }
    ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
}

TEST_F(CliRoundTripConcurrency, AWrongPassphraseIsRefusedClearlyAndMountsNothing)
{
    CreateEncryptedImage("secret.img", "64K", "right");
    CommandResult mounted = Marovel({"mount", Path("secret.img"), "--drive", "E", "--passphrase-fd", "0"}, "wrong\n");
    // 3 is the code for a request that was understood but refused, as opposed to 2 for a mistake
    // in the command line.
    EXPECT_EQ(3, mounted.exitCode) << mounted.Describe();
    EXPECT_TRUE(Contains(mounted.err, "wrong passphrase")) << mounted.err;
    EXPECT_TRUE(Contains(mounted.err, "nothing was mounted")) << mounted.err;
    // Nothing may appear on standard output after a refusal: a script that reads the mount point
    // from there would take it for a disk.
    EXPECT_EQ("", mounted.out);
    CommandResult list = Marovel({"list", "--json"});
    ASSERT_EQ(0, list.exitCode) << list.Describe();
    // The comparison is with the whole document, so a half-made mount in either array would show.
    // A field added at the top level of the listing has to be added here as well.
    EXPECT_EQ("{\"disks\":[],\"openDisks\":[]}\n", list.out);
}

TEST_F(CliRoundTripConcurrency, ImageInfoShowsThePublicFieldsAndNoKeyMaterial)
{
    CreateEncryptedImage("secret.img", "64K", "pw");
    // No passphrase is given to either command: the fields shown are those that can be read
    // without unlocking the image.
    CommandResult info = Marovel({"image", "info", Path("secret.img")});
    ASSERT_EQ(0, info.exitCode) << info.Describe();
    CommandResult json = Marovel({"image", "info", Path("secret.img"), "--json"});
    ASSERT_EQ(0, json.exitCode) << json.Describe();
    EXPECT_TRUE(Contains(info.out, "scrypt N=2^12 r=8 p=1")) << info.out;
    EXPECT_TRUE(Contains(info.out, "offset 4096")) << info.out;
    EXPECT_TRUE(Contains(json.out, "\"dataOffset\":4096")) << json.out;
    // This 4096 is the scrypt cost, 2^12, and has nothing to do with the equal data offset checked
    // above it; the field name tells them apart.
    EXPECT_TRUE(Contains(json.out, "\"n\":4096")) << json.out;

    // The search needs the real secrets, so the test unlocks the image itself. The key material is
    // used as two halves of 16 bytes, at 0 and at 16.
    image::ImageKey key = UnlockInTest(Path("secret.img"), "pw");
    // The slot's wrapped key and tag are stored openly in the header, yet info is expected to
    // leave them out as well.
    image::KeySlot header = image::ProbeImage(Path("secret.img")).headerV2->slots[0];
    const uint8_t* material = key.material().data();
    // The 8-byte prefixes catch output that shows a shortened value; the longer strings are the
    // full halves, the wrapped key and the tag.
    const std::string secrets[] = {
        HexOf(material, 16),          HexOf(material + 16, 16),        HexOf(header.wrapped.data(), 32),
        HexOf(header.tag.data(), 16), HexOf(header.wrapped.data(), 8), HexOf(material, 8),
        HexOf(material + 16, 8)};
    for (const std::string& output : {info.out + info.err, json.out + json.err}) {
        // Each string is taken by value because the loop turns it to upper case in place for a
        // second search: Contains distinguishes case, and hexadecimal digits can be printed either
        // way.
        for (std::string secret : secrets) {
            EXPECT_FALSE(Contains(output, secret)) << secret << " in\n" << output;
            for (char& c : secret) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            EXPECT_FALSE(Contains(output, secret)) << secret << " in\n" << output;
        }
        for (size_t half = 0; half < 2; ++half) {
            EXPECT_EQ(output.end(),
                      std::search(output.begin(), output.end(), material + 16 * half, material + 16 * half + 16));
        }
    }
}

TEST_F(CliRoundTripConcurrency, ChangingThePassphraseKeepsTheDataAndRetiresTheOldOne)
{
    CreateEncryptedImage("secret.img", "64K", "old");
    ASSERT_EQ(0, Marovel({"mount", Path("secret.img"), "--drive", "E", "--passphrase-fd", "0"}, "old\n").exitCode);
    WriteFile("block.bin", Pattern(4096, 9));
    // The block is written while the old passphrase is in force. Reading it back after the change
    // shows that the disk's key stayed the same and that just its protection was replaced.
    ASSERT_EQ(0, Marovel({"write", "E:", "-i", Path("block.bin")}).exitCode);
    ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);

    // One descriptor carries both lines: the current passphrase, then the new.
    CommandResult changed = Marovel({"image", "passphrase", Path("secret.img"), "--passphrase-fd", "0",
                                     "--new-passphrase-fd", "0"},
                                    "old\nnew\n");
    ASSERT_EQ(0, changed.exitCode) << changed.Describe();
    // The old passphrase must now be refused like any wrong one. The failed mount leaves nothing
    // behind that the next mount of the same image would run into.
    EXPECT_EQ(3, Marovel({"mount", Path("secret.img"), "--drive", "E", "--passphrase-fd", "0"}, "old\n").exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("secret.img"), "--volume", "--passphrase-fd", "0"}, "new\n").exitCode);
    // The volume has number 1 because the earlier mount as E: took number 0. The unmount did not
    // free that number for reuse, and the refused mount used none up.
    CommandResult read = Marovel({"read", "\\??\\MarovelDiskVolume1\\", "--length", "4096", "-o", Path("back.bin")});
    ASSERT_EQ(0, read.exitCode) << read.Describe();
    EXPECT_EQ(Pattern(4096, 9), ReadFile("back.bin"));
    ASSERT_EQ(0, Marovel({"unmount", "MarovelDiskVolume1"}).exitCode);
}

TEST_F(CliRoundTripConcurrency, TheListingShowsEveryDiskWithItsImageAndState)
{
    // The images differ in size, 65536 and 131072 bytes, so the size in a JSON fragment tells
    // which disk it belongs to.
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path("other.img"), "--size", "128K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    CommandResult volume = Marovel({"mount", Path("other.img"), "--volume", "--name", "data"});
    ASSERT_EQ(0, volume.exitCode) << volume.Describe();
    // A volume has no letter, so the mount command prints its full path with the closing
    // backslash.
    EXPECT_EQ("\\??\\MarovelDisk_data\\\n", volume.out);

    CommandResult json = Marovel({"list", "--json"});
    ASSERT_EQ(0, json.exitCode) << json.Describe();
    // The backslashes are escaped twice, once for JSON and once for C++: four in the source are
    // two in the output and one in the name. The fragments span several fields, so the order of
    // the fields is checked too.
    EXPECT_TRUE(Contains(json.out,
                         "{\"mountPoint\":\"\\\\??\\\\E:\\\\\",\"driveLetter\":\"E:\",\"device\":"
                         "\"\\\\Device\\\\MarovelDiskVolume0\",\"image\":\"" +
                             Path("plain.img") + "\""))
        << json.out;
    // The commands run as this process's own user, so the daemon must report the effective uid of
    // the test as the owner.
    EXPECT_TRUE(Contains(json.out,
                         "\"readOnly\":false,\"encrypted\":false,\"keySource\":\"plain\",\"dataOffset\":0,"
                         "\"sizeBytes\":65536,\"owner\":{\"uid\":" +
                             std::to_string(geteuid())))
        << json.out;
    EXPECT_TRUE(Contains(json.out,
                         "{\"mountPoint\":\"\\\\??\\\\MarovelDisk_data\\\\\",\"driveLetter\":null,"
                         "\"device\":\"\\\\Device\\\\MarovelDisk_data\""))
        << json.out;
    // The second disk is read-only although its mount did not ask for it: a volume mount defaults
    // to read-only, a drive mount to read-write.
    EXPECT_TRUE(Contains(json.out,
                         "\"readOnly\":true,\"encrypted\":false,\"keySource\":\"plain\",\"dataOffset\":0,"
                         "\"sizeBytes\":131072"))
        << json.out;
    // The time of the mount cannot be known beforehand, so the check stops after the first two
    // digits of the year.
    EXPECT_TRUE(Contains(json.out, "\"scope\":\"global\",\"mountedAt\":\"20")) << json.out;

    CommandResult table = Marovel({"list"});
    ASSERT_EQ(0, table.exitCode) << table.Describe();
    EXPECT_TRUE(Contains(table.out, "MOUNT POINT")) << table.out;
    EXPECT_TRUE(Contains(table.out, "\\??\\MarovelDisk_data\\")) << table.out;
    EXPECT_TRUE(Contains(table.out, "read-only")) << table.out;

    ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    // The name given with --name is enough to unmount the volume; the full path is not needed.
    ASSERT_EQ(0, Marovel({"unmount", "data"}).exitCode);
    EXPECT_EQ("no disks are mounted\n", Marovel({"list"}).out);
}

// The cache mode is each mount's: two disks in two modes on one daemon, and
// a third that takes the daemon's default (writeback here), each opened as
// it says (O_DIRECT or not, as the kernel reports the daemon's descriptor),
// and each shown so by list, list --json and status. A mode the command
// does not know mounts nothing.
TEST_F(CliRoundTripConcurrency, EachMountHasTheCacheModeItAskedForAndShowsIt)
{
    struct Case {
        const char* image;
        const char* drive;
        std::vector<std::string> cache;  // the mount's --cache, if any
        const char* shown;
        bool direct;
    } cases[] = {
        {"none.img", "E", {"--cache", "none"}, "none", true},
        {"writeback.img", "F", {"--cache", "writeback"}, "writeback", false},
        {"default.img", "G", {}, "writeback", false},
    };
    // Some file systems refuse O_DIRECT. Where this folder's does, no image can be open that way,
    // so the expectation below becomes false for the "none" mode too, while the mode shown stays
    // the one asked for.
    const bool directWorks = DirectIoWorksIn(folder_);
    for (const Case& c : cases) {
        ASSERT_EQ(0, Marovel({"image", "create", Path(c.image), "--size", "64K"}).exitCode);
        std::vector<std::string> arguments = {"mount", Path(c.image), "--drive", c.drive};
        arguments.insert(arguments.end(), c.cache.begin(), c.cache.end());
        CommandResult mounted = Marovel(arguments);
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    }
    CommandResult json = Marovel({"list", "--json"});
    ASSERT_EQ(0, json.exitCode) << json.Describe();
    CommandResult table = Marovel({"list"});
    ASSERT_EQ(0, table.exitCode) << table.Describe();
    // The heading is matched with its spacing, so a change to the width or order of these columns
    // shows up here.
    EXPECT_TRUE(Contains(table.out, "ACCESS      CACHE      KEY")) << table.out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        // The helper returns an optional, and an empty one equals neither true nor false, so a
        // missing answer fails the check instead of passing as "not direct".
        EXPECT_EQ(std::optional<bool>(c.direct && directWorks), DaemonOpensDirect(daemon_->pid(), Path(c.image)));
        EXPECT_TRUE(Contains(json.out, "\"image\":\"" + Path(c.image) + "\"")) << json.out;
        const std::string drive = std::string(c.drive) + ":";
        CommandResult status = Marovel({"status", drive, "--json"});
        EXPECT_TRUE(Contains(status.out, std::string("\"cacheMode\":\"") + c.shown + "\"")) << status.out;
        CommandResult words = Marovel({"status", drive});
        // The opening bracket after the mode marks where the word ends, so a longer mode name with
        // the same start would not match.
        EXPECT_TRUE(Contains(words.out, std::string("  cache:         ") + c.shown + " (")) << words.out;
        // The table's row: the access, then the cache mode.
        EXPECT_TRUE(Contains(table.out, std::string("read-write  ") + c.shown)) << table.out;
    }
    // Three disks are mounted, so the field must occur exactly three times. Each search starts one
    // past the last hit, which keeps the loop moving.
    EXPECT_EQ(3u, [&] {
        size_t count = 0;
        for (size_t at = json.out.find("\"cacheMode\":\""); at != std::string::npos;
             at = json.out.find("\"cacheMode\":\"", at + 1)) {
            ++count;
        }
        return count;
    }()) << json.out;

    ASSERT_EQ(0, Marovel({"image", "create", Path("bad.img"), "--size", "64K"}).exitCode);
    // "None" differs from a known mode in its first letter's case alone: mode names are matched
    // exactly. Each of these is a command-line mistake and so gives exit code 2.
    for (const char* bad : {"direct", "", "None"}) {
        CommandResult refused = Marovel({"mount", Path("bad.img"), "--drive", "H", "--cache", bad});
        EXPECT_EQ(2, refused.exitCode) << refused.Describe();
        EXPECT_TRUE(Contains(refused.err, "--cache")) << refused.err;
    }
    CommandResult after = Marovel({"list", "--json"});
    // The three earlier disks are still mounted, so the listing is not empty; what counts is that
    // this image is not in it.
    EXPECT_FALSE(Contains(after.out, "bad.img")) << "a refused mode mounted nothing: " << after.out;
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

TEST_F(CliRoundTripConcurrency, ExitCodesTellAMistakeFromARefusalFromAMissingDaemon)
{
    // The image must exist so that the rows that misuse mount fail for the reason they name and
    // not for a missing file. It also gives the create row a file to collide with.
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* mentions;
    } cases[] = {
        {{"frobnicate"}, 2, "marovel: 'frobnicate' is not a marovel command"},
        {{"mount", Path("plain.img")}, 2, "--drive LETTER or --volume"},
        {{"mount", Path("plain.img"), "--drive", "E", "--volume"}, 2, "--drive LETTER or --volume"},
        {{"mount", Path("plain.img"), "--drive", "E", "--offset", "512"}, 2, "multiple of 4096"},
        {{"image", "create", Path("new.img"), "--size", "1000"}, 2, "multiple of 4096"},
        {{"image", "create", Path("new.img"), "--size", "lots"}, 2, "takes a size"},
        {{"image", "create", Path("plain.img"), "--size", "64K"}, 3, "File exists"},
        {{"unmount", "Z:"}, 3, "no disk is mounted as Z:"},
        {{"unmount", "\\??\\MarovelDiskVolume9\\"}, 3, "no disk is mounted as \\??\\MarovelDiskVolume9\\"},
        {{"mount", Path("missing.img"), "--drive", "E"}, 3, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {{"mount", folder_, "--drive", "E"}, 3, "STATUS_FILE_IS_A_DIRECTORY (0xC00000BA)"},
        {{"read", "Q:", "-o", Path("x")}, 3, "No disk is mounted as Q:"},
    };
    for (const Case& c : cases) {
        CommandResult result = Marovel(c.arguments);
        // 2 means the command line is wrong, such as an offset of 512 where a multiple of 4096 is
        // needed; 3 means that the command was well formed but could not be carried out.
        EXPECT_EQ(c.exitCode, result.exitCode) << c.arguments[0] << "\n" << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.mentions)) << result.Describe();
    }
    // This goes through RunMarovel directly so that --socket can name a path where no daemon
    // listens. That has a code of its own, 4, and the message points to the command that starts
    // one.
    CommandResult missing = RunMarovel(Invocation{{"version", "--socket", Path("none.sock")}, "", {}, {}}, folder_);
    EXPECT_EQ(4, missing.exitCode) << missing.Describe();
    EXPECT_TRUE(Contains(missing.err, "marovel daemon")) << missing.err;
    // Each command's help, with the options a user looks for in it.
    struct Help {
        std::vector<std::string> command;
        const char* mentions;
    } helps[] = {
        {{"mount"}, "--read-only"},
        {{"unmount"}, "--all"},
        {{"unmount"}, "--wait"},
        {{"status"}, "--json"},
        {{"list"}, "null"},
        {{"version"}, "--json"},
        {{"read"}, "--output"},
        {{"write"}, "--input"},
        {{"demo"}, "--keep"},
        {{"daemon"}, "--idle-timeout"},
        {{"image", "create"}, "--encrypt"},
        {{"image", "create"}, "--no-fill"},
    };
    for (const Help& h : helps) {
        std::vector<std::string> arguments = h.command;
        arguments.push_back("--help");
        // No socket is given, and help goes to standard output with exit code 0, because it was
        // asked for and is not an error message.
        CommandResult help = RunMarovel(Invocation{arguments, "", {}, {}}, folder_);
        EXPECT_EQ(0, help.exitCode) << h.command[0];
        EXPECT_TRUE(Contains(help.out, h.mentions)) << h.command.back() << ": " << help.out;
    }
}

TEST_F(CliRoundTripConcurrency, VersionNamesTheDriversInterfaceVersion)
{
    CommandResult text = Marovel({"version"});
    ASSERT_EQ(0, text.exitCode) << text.Describe();
    // The number packs the major version in the high byte and the minor in the low one: 1 * 256 +
    // 3 is 259, or 0x0103. The text and JSON forms must agree on it.
    EXPECT_TRUE(Contains(text.out, "driver interface version 1.3 (0x0103)")) << text.out;
    CommandResult json = Marovel({"version", "--json"});
    ASSERT_EQ(0, json.exitCode) << json.Describe();
    EXPECT_TRUE(Contains(json.out, "{\"interfaceVersion\":259,\"interfaceVersionText\":\"1.3\"")) << json.out;
}

TEST_F(CliRoundTripConcurrency, StatusShowsOneDiskInFullWithItsKeySourceAndHolders)
{
    CreateEncryptedImage("secret.img", "256K", "pw");
    ASSERT_EQ(0,
              Marovel({"image", "create", Path("raw.img"), "--size", "64K", "--encrypt", "--key-file", Path("raw.key")})
                  .exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("secret.img"), "--drive", "E", "--passphrase-fd", "0"}, "pw\n").exitCode);
    // The create command made this key file itself, so its bytes are read back to be passed on.
    const std::vector<uint8_t> key = ReadFile("raw.key");
    // The key file name "-" means standard input. The string is built from iterators, so its
    // length is kept even when the key holds zero bytes.
    CommandResult raw = Marovel({"mount", Path("raw.img"), "--volume", "--name", "raw", "--key-file", "-"},
                                std::string(key.begin(), key.end()));
    ASSERT_EQ(0, raw.exitCode) << raw.Describe();
    // A writer holding E: open, waiting for input that does not come.
    Background writer(Command({"write", "E:"}), folder_);
    // The writer opens the disk some time after it was started, so the status is polled until the
    // handle shows. Checking at once could still find none.
    ASSERT_TRUE(WaitUntil([&] { return Contains(Marovel({"status", "E:", "--json"}).out, "\"openHandles\":1"); }));

    CommandResult text = Marovel({"status", "E:"});
    ASSERT_EQ(0, text.exitCode) << text.Describe();
    // The length is the data's, 256 KiB or 262144 bytes, without the 4096 bytes of header before
    // it. The holder's pid can be compared directly because exec keeps the pid that fork gave.
    for (const std::string& line :
         {std::string("E: is mounted\n"), "  image:         " + Path("secret.img") + "\n",
          std::string("  data:          offset 4096, length 256 KiB (262144 bytes)\n"),
          std::string("  access:        read-write\n"), std::string("key from the image's passphrase header\n"),
          "  open handles:  1, held by pid " + std::to_string(writer.pid())}) {
        EXPECT_TRUE(Contains(text.out, line)) << line << "\n" << text.out;
    }
    CommandResult json = Marovel({"status", "raw", "--json"});
    ASSERT_EQ(0, json.exitCode) << json.Describe();
    // This image has no header, so its data starts at 0 and fills the whole file. It was mounted
    // as a volume, hence read-only.
    EXPECT_TRUE(Contains(json.out,
                         "\"readOnly\":true,\"encrypted\":true,\"keySource\":\"key file\",\"dataOffset\":0,"
                         "\"sizeBytes\":65536"))
        << json.out;
    // The writer holds E: and must not be counted against another disk.
    EXPECT_TRUE(Contains(json.out, "\"holders\":[]")) << json.out;
    // The writer would wait for input as long as the test lives, keeping E: open. It is ended and
    // reaped before the disks are unmounted.
    writer.Kill(SIGKILL);
    writer.Wait();
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

// The key source a disk shows is the one its mount command used, told to
// the daemon with the mount: the image's own header or a header file of its
// own, opened with a passphrase or a key file, or a headerless image's key
// file. A look at the image could tell only a header in it from none.
TEST_F(CliRoundTripConcurrency, EachDiskShowsTheKeySourceItsMountCommandUsedInListAndStatus)
{
    WriteFile("pw", {'p', 'w', '\n'}, 0600);
    WriteFile("slot.key", std::vector<uint8_t>(32, 0x42), 0600);
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    CreateEncryptedImage("pass.img", "64K", "pw");
    CreateEncryptedImage("slot.img", "64K", "pw");
    ASSERT_EQ(0,
              Marovel({"image", "create", Path("raw.img"), "--size", "64K", "--encrypt", "--key-file", Path("raw.key")})
                  .exitCode);
    // These two start as plain images and are encrypted with the header kept in a file beside
    // them, so the image alone does not tell how it is unlocked. A cost of 2^10 keeps the key
    // derivation short.
    for (const char* detached : {"apart", "apartkey"}) {
        const std::string image = Path(std::string(detached) + ".img");
        ASSERT_EQ(0, Marovel({"image", "create", image, "--size", "64K"}).exitCode);
        CommandResult encrypted = Marovel({"image", "encrypt", image, "--header-file", image + ".hdr", "--kdf-log2n",
                                           "10", "--new-passphrase-file", Path("pw")});
        ASSERT_EQ(0, encrypted.exitCode) << encrypted.Describe();
    }
    // The key file is added to headers that a passphrase already opens. Both secrets then work, so
    // what is shown must follow the one the mount used and not what the header holds.
    for (const std::string& header : {Path("slot.img"), Path("apartkey.img.hdr")}) {
        CommandResult added = Marovel(
            {"image", "key", "add", header, "--passphrase-file", Path("pw"), "--new-key-file", Path("slot.key")});
        ASSERT_EQ(0, added.exitCode) << added.Describe();
    }

    const std::string encryptedWith = "AES-128-CBC per 4096-byte block; ";
    struct Case {
        const char* name;
        std::vector<std::string> secret;
        std::string shown;       // list's cell and the JSON value
        std::string encryption;  // status's line
    } cases[] = {
        {"plain", {}, "plain", "none (a plain image)"},
        {"pass",
         {"--passphrase-file", Path("pw")},
         "passphrase header",
         encryptedWith + "key from the image's passphrase header"},
        {"slot",
         {"--key-file", Path("slot.key")},
         "key file header",
         encryptedWith + "key from the image's header, opened with a key file"},
        {"raw", {"--key-file", Path("raw.key")}, "key file", encryptedWith + "key from a key file (headerless image)"},
        {"apart",
         {"--header-file", Path("apart.img.hdr"), "--passphrase-file", Path("pw")},
         "passphrase header file",
         encryptedWith + "key from a header file of its own, opened with a passphrase"},
        {"apartkey",
         {"--header-file", Path("apartkey.img.hdr"), "--key-file", Path("slot.key")},
         "key file header file",
         encryptedWith + "key from a header file of its own, opened with a key file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The images are mounted as E: one after the other and unmounted at the end of each round,
        // so the listing has a single disk and its row can be found by the letter.
        std::vector<std::string> mount = {"mount", Path(std::string(c.name) + ".img"), "--drive", "E"};
        mount.insert(mount.end(), c.secret.begin(), c.secret.end());
        CommandResult mounted = Marovel(mount);
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();

        CommandResult list = Marovel({"list"});
        ASSERT_EQ(0, list.exitCode) << list.Describe();
        // The row's cells are apart by two spaces or more; the key source's
        // stands alone, not as the start of a longer one.
        const size_t row = list.out.find("E:");
        ASSERT_NE(std::string::npos, row) << list.out;
        const std::string line = list.out.substr(row, list.out.find('\n', row) - row);
        // The spaces added to the line let a cell at its very end match too. A shown "key file"
        // does not match a "key file header" cell, because one space and a word follow it there.
        EXPECT_TRUE(Contains(line + "  ", "  " + c.shown + "  ")) << line;
        CommandResult listed = Marovel({"list", "--json"});
        // The closing quote does the same for JSON: "passphrase header" does not match "passphrase
        // header file".
        EXPECT_TRUE(Contains(listed.out, "\"keySource\":\"" + c.shown + "\"")) << listed.out;
        CommandResult status = Marovel({"status", "E:"});
        // The line is matched up to its newline, as some of these descriptions begin alike and
        // differ further on.
        EXPECT_TRUE(Contains(status.out, "  encryption:    " + c.encryption + "\n")) << status.out;
        CommandResult json = Marovel({"status", "E:", "--json"});
        EXPECT_TRUE(Contains(json.out, "\"keySource\":\"" + c.shown + "\"")) << json.out;
        ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    }
}

}  // namespace
}  // namespace marovel::test
