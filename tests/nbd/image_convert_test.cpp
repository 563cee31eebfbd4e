// image convert: a qcow2 that qemu-img made, streamed into a new encrypted
// Marovel image, reads back through the mounted disk's NBD export exactly as
// qemu-img reads the qcow2 (qemu-img compare); a plain conversion compares
// identical as a file; what cannot be converted leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

class ImageConvert : public NbdExport {
protected:
    void MakeQcow2(const std::string& name, const std::string& size)
    {
        ToolResult made = Tool({"qemu-img", "create", "-q", "-f", "qcow2", Path(name), size});
        ASSERT_EQ(0, made.exitCode) << made.Describe();
        // Data in a few places, unallocated clusters between them, and data
        // in the last, partial block.
        ToolResult written = Tool({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1M", "-c", "write -P 0xa5 3M 64k",
                                   "-c", "write -P 0x17 4194304 512", Path(name)});
        ASSERT_EQ(0, written.exitCode) << written.Describe();
    }
};

TEST_F(ImageConvert, AQcow2ConvertedIntoAnEncryptedImageComparesIdenticalThroughTheExport)
{
    NBD_REQUIRE(HaveProgram("qemu-img") && HaveProgram("qemu-io") && HaveProgram("qemu-nbd"),
                "needs qemu-img, qemu-io and qemu-nbd (qemu-utils)");
    // 4 MiB and 512 bytes: not whole 4096-byte blocks.
    MakeQcow2("source.qcow2", "4194816");
    CommandResult converted = Marovel({"image", "convert", Path("source.qcow2"), Path("disk.img"), "--encrypt",
                                       "--kdf-log2n", "10", "--passphrase-fd", "0"},
                                      "convert pw\nconvert pw\n");
    ASSERT_EQ(0, converted.exitCode) << converted.Describe();
    EXPECT_NE(std::string::npos, converted.out.find("qcow2")) << converted.out;
    // Ciphertext in the file: the source's 0x5a megabyte is not there in the clear.
    std::vector<uint8_t> file = ReadFile("disk.img");
    const std::vector<uint8_t> run(4096, 0x5a);
    EXPECT_EQ(file.end(), std::search(file.begin(), file.end(), run.begin(), run.end()));

    CommandResult mounted = Marovel({"mount", Path("disk.img"), "--drive", "E", "--passphrase-fd", "0"},
                                    "convert pw\n");
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    auto exported = Export("E:");
    ToolResult compared = Tool(
        {"qemu-img", "compare", "-f", "qcow2", "-F", "raw", Path("source.qcow2"), exported->uri()});
    EXPECT_EQ(0, compared.exitCode) << compared.Describe();
    EXPECT_NE(std::string::npos, compared.out.find("Images are identical")) << compared.out;
    EXPECT_EQ(0, exported->Stop());
}

TEST_F(ImageConvert, APlainConversionIsTheRawDiskAndFailuresLeaveNothing)
{
    NBD_REQUIRE(HaveProgram("qemu-img") && HaveProgram("qemu-io") && HaveProgram("qemu-nbd"),
                "needs qemu-img, qemu-io and qemu-nbd (qemu-utils)");
    MakeQcow2("source.qcow2", "4194816");
    CommandResult converted = Marovel({"image", "convert", Path("source.qcow2"), Path("plain.img")});
    ASSERT_EQ(0, converted.exitCode) << converted.Describe();
    EXPECT_EQ(4194816u + 4096 - 512, std::filesystem::file_size(Path("plain.img"))) << "rounded up to whole blocks";
    ToolResult compared = Tool(
        {"qemu-img", "compare", "-f", "qcow2", "-F", "raw", Path("source.qcow2"), Path("plain.img")});
    EXPECT_EQ(0, compared.exitCode) << compared.Describe();

    CommandResult again = Marovel({"image", "convert", Path("source.qcow2"), Path("plain.img")});
    EXPECT_EQ(3, again.exitCode) << "an existing image is never overwritten: " << again.Describe();
    WriteFile("garbage.qcow2", {'Q', 'F', 'I', 0xfb, 0, 0, 0, 3, 1, 2, 3});
    CommandResult broken = Marovel(
        {"image", "convert", Path("garbage.qcow2"), Path("out.img"), "--source-format", "qcow2"});
    EXPECT_EQ(3, broken.exitCode) << broken.Describe();
    EXPECT_FALSE(std::filesystem::exists(Path("out.img")));
    CommandResult missing = Marovel({"image", "convert", Path("absent.qcow2"), Path("out.img")});
    EXPECT_EQ(3, missing.exitCode) << missing.Describe();
    EXPECT_FALSE(std::filesystem::exists(Path("out.img")));
}

}  // namespace
}  // namespace marovel::test
