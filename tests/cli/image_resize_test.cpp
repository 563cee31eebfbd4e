// image resize with the real binary and daemon: growing keeps the data and
// adds encrypted zeros (or, with --no-fill, nothing written), shrinking needs
// --shrink and is refused while mounted, and a mounted disk keeps its size.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "cli/image/image_file.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

// Runs the command against image files and looks at each result from two sides: through a mount,
// which shows the decrypted disk, and as raw bytes of the file, which show the header and what was
// really stored. Write and Read both borrow drive E: and give it back, so neither can be called
// while a test has its own mount there. Resize works on the file by its path and supplies the
// passphrase, which is why the plain image is resized without it. The tests build on sizes reached
// earlier in the same test, so the order of their steps matters.
class ImageResize : public EndToEnd {
protected:
    void Write(const std::string& image, const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(0, Marovel({"mount", Path(image), "--drive", "E", "--passphrase-fd", "0"}, "pw\n").exitCode);
        WriteFile("payload.bin", bytes);
        ASSERT_EQ(0, Marovel({"write", "E:", "-i", Path("payload.bin")}).exitCode);
        ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    }
    // Returns the whole disk as a fresh mount sees it, so the length of the result also tells the
    // disk's size. The checks are EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    std::vector<uint8_t> Read(const std::string& image)
    {
        CommandResult mounted = Marovel({"mount", Path(image), "--drive", "E", "--passphrase-fd", "0"}, "pw\n");
        EXPECT_EQ(0, mounted.exitCode) << mounted.Describe();
        EXPECT_EQ(0, Marovel({"read", "E:", "-o", Path("read.bin")}).exitCode);
        EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
        return ReadFile("read.bin");
    }
    // The passphrase arrives on descriptor 0, so standard input is already spent and cannot answer
    // a question; `extra` follows the fixed arguments.
    CommandResult Resize(const std::string& image, std::vector<std::string> extra)
    {
        std::vector<std::string> arguments = {"image", "resize", Path(image), "--passphrase-fd", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return Marovel(arguments, "pw\n");
    }
    uint64_t FileSize(const std::string& name)
    {
        struct stat status {};
        EXPECT_EQ(0, stat(Path(name).c_str(), &status));
        return static_cast<uint64_t>(status.st_size);
    }
};

TEST_F(ImageResize, GrowingAnEncryptedImageKeepsItsDataAndAddsEncryptedZeros)
{
    CreateEncryptedImage("disk.img", "64K", "pw");
    const std::vector<uint8_t> payload = Pattern(64 * 1024, 3);
    Write("disk.img", payload);

    CommandResult grown = Resize("disk.img", {"--size", "128K"});
    ASSERT_EQ(0, grown.exitCode) << grown.Describe();
    // The header's 4096 bytes come on top of the disk's: 4096 + 131072 = 135168.
    EXPECT_EQ(4096u + 128 * 1024, FileSize("disk.img"));
    EXPECT_NE(std::string::npos,
              Marovel({"image", "info", Path("disk.img"), "--json"}).out.find("\"dataLength\":131072"));
    std::vector<uint8_t> expected = payload;
    expected.resize(128 * 1024, 0);
    EXPECT_EQ(expected, Read("disk.img"));
    std::vector<uint8_t> file = ReadFile("disk.img");
    // Taken from the raw file, not a mount: these are the disk's bytes from 124K to 128K, all
    // inside the part just added, which Read returned as zeros.
    EXPECT_NE(std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(file.end() - 4096, file.end()))
        << "the new blocks hold ciphertext, not zeros";

    // --no-fill writes nothing over the new blocks.
    ASSERT_EQ(0, Resize("disk.img", {"--size", "192K", "--no-fill"}).exitCode);
    file = ReadFile("disk.img");
    // From 128K to 192K is 64K, and a raw tail of zeros shows that no ciphertext was put there.
    EXPECT_EQ(std::vector<uint8_t>(64 * 1024, 0), std::vector<uint8_t>(file.end() - 64 * 1024, file.end()));
    std::vector<uint8_t> back = Read("disk.img");
    ASSERT_EQ(192u * 1024, back.size());
    // Only the first 128K are compared, as the rest was never encrypted and has no promised
    // content.
    EXPECT_EQ(expected, std::vector<uint8_t>(back.begin(), back.begin() + 128 * 1024));
}

TEST_F(ImageResize, ShrinkingNeedsShrinkAndAConfirmationAndNoMount)
{
    CreateEncryptedImage("disk.img", "64K", "pw");
    const std::vector<uint8_t> payload = Pattern(64 * 1024, 7);
    Write("disk.img", payload);
    // Taken after Write has unmounted, so it is the baseline for all three refusals below.
    const std::vector<uint8_t> before = ReadFile("disk.img");

    EXPECT_EQ(2, Resize("disk.img", {"--size", "32K"}).exitCode) << "a smaller size without --shrink";
    EXPECT_EQ(2, Resize("disk.img", {"--size", "32K", "--shrink"}).exitCode)
        << "no terminal to confirm on and no --yes";
    ASSERT_EQ(0, Marovel({"mount", Path("disk.img"), "--drive", "E", "--passphrase-fd", "0"}, "pw\n").exitCode);
    // With --shrink and --yes both given, the mount is the one ground left for refusing, told
    // apart by exit code 3 instead of 2.
    CommandResult mounted = Resize("disk.img", {"--size", "32K", "--shrink", "--yes"});
    EXPECT_EQ(3, mounted.exitCode) << mounted.Describe();
    EXPECT_NE(std::string::npos, mounted.err.find("unmount")) << mounted.err;
    EXPECT_EQ(before, ReadFile("disk.img")) << "a refused shrink changes nothing";

    // Growing while mounted is allowed; the mounted disk keeps its size.
    CommandResult grown = Resize("disk.img", {"--size", "96K"});
    ASSERT_EQ(0, grown.exitCode) << grown.Describe();
    EXPECT_NE(std::string::npos, grown.err.find("keeps the size")) << grown.err;
    ASSERT_EQ(0, Marovel({"read", "E:", "-o", Path("mounted.bin")}).exitCode);
    EXPECT_EQ(64u * 1024, ReadFile("mounted.bin").size());
    ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    // A new mount takes up the size that the earlier one did not: 96K instead of 64K.
    EXPECT_EQ(96u * 1024, Read("disk.img").size());

    CommandResult shrunk = Resize("disk.img", {"--size", "32K", "--shrink", "--yes"});
    ASSERT_EQ(0, shrunk.exitCode) << shrunk.Describe();
    EXPECT_EQ(4096u + 32 * 1024, FileSize("disk.img"));
    // Going from 96K to 32K drops the added 32K and also the second half of the payload; the first
    // half must still decrypt.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 32 * 1024), Read("disk.img"));
}

TEST_F(ImageResize, PlainAndVersionOneImagesResizeToo)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    // A plain image has no header, so file offsets are disk offsets and the pattern can be written
    // straight into the file.
    WriteFile("plain.img", Pattern(64 * 1024, 9), 0644);
    CommandResult grown = Marovel({"image", "resize", Path("plain.img"), "--size", "1M"});
    ASSERT_EQ(0, grown.exitCode) << grown.Describe();
    std::vector<uint8_t> file = ReadFile("plain.img");
    ASSERT_EQ(1u << 20, file.size());
    EXPECT_EQ(Pattern(64 * 1024, 9), std::vector<uint8_t>(file.begin(), file.begin() + 64 * 1024));
    EXPECT_EQ(2, Marovel({"image", "resize", Path("plain.img"), "--size", "2M", "--no-fill"}).exitCode);

    image::ImageKey key = image::ImageKey::Random();
    // Two bytes, without the newline that the helpers send after the passphrase.
    image::SecretBytes passphrase("pw", 2);
    image::CreateImageOptions create;
    create.path = Path("v1.img");
    create.size = 64 * 1024;
    create.kind = image::ImageKind::Passphrase;
    create.passphrase = &passphrase;
    create.key = &key;
    // A low scrypt cost, 1024, keeps each unlocking of this image quick.
    create.scrypt.n = 1 << 10;
    image::CreateImage(create);
    Write("v1.img", Pattern(64 * 1024, 13));
    CommandResult v1 = Resize("v1.img", {"--size", "128K"});
    ASSERT_EQ(0, v1.exitCode) << v1.Describe();
    image::ImageProbe probe = image::ProbeImage(Path("v1.img"));
    // ASSERT, because the next line dereferences the header.
    ASSERT_TRUE(probe.header) << "still version 1: " << probe.problem;
    EXPECT_EQ(128u * 1024, probe.header->dataLength);
    std::vector<uint8_t> expected = Pattern(64 * 1024, 13);
    expected.resize(128 * 1024, 0);
    EXPECT_EQ(expected, Read("v1.img"));
}

}  // namespace
}  // namespace marovel::test
