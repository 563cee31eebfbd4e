// A detached header (`image encrypt --header-file`) with the real binary
// and daemon: a plain image encrypted where it lies, its header in a file
// of its own, mounts with --header-file to the original bytes and decrypts
// back to the very same file; every mistake is refused with nothing in the
// folder changed. (Cut off and resumed: image_conversion_crash_test.cpp.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

constexpr size_t kDisk = 64 * 1024;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The names of the files made, changed or removed between two looks.
std::string Changes(const std::map<std::string, std::vector<uint8_t>>& before,
                    const std::map<std::string, std::vector<uint8_t>>& after)
{
    std::string changes;
    for (const auto& [name, bytes] : before) {
        auto now = after.find(name);
        if (now == after.end()) {
            changes += " removed " + name;
        } else if (now->second != bytes) {
            changes += " changed " + name;
        }
    }
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0) {
            changes += " made " + entry.first;
        }
    }
    return changes;
}

class DetachedHeader : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        WriteFile("pw", {'p', 'w', '\n'}, 0600);
        WriteFile("other-pw", {'n', 'o', '\n'}, 0600);
    }

    CommandResult Encrypt(const std::string& image, const std::string& header, std::vector<std::string> extra = {})
    {
        std::vector<std::string> command = {"image",      "encrypt",     Path(image), "--header-file",
                                            Path(header), "--kdf-log2n", "10",        "--new-passphrase-file",
                                            Path("pw")};
        command.insert(command.end(), extra.begin(), extra.end());
        return Marovel(command);
    }

    // Every file in the folder f with its bytes.
    std::map<std::string, std::vector<uint8_t>> Folder() const
    {
        std::map<std::string, std::vector<uint8_t>> files;
        for (const auto& entry : std::filesystem::directory_iterator(Path("f"))) {
            if (entry.is_regular_file()) {
                files[entry.path().filename().string()] = ReadFile("f/" + entry.path().filename().string());
            }
        }
        return files;
    }
};

TEST_F(DetachedHeader, APlainImageEncryptedWithADetachedHeaderMountsToItsBytesAndDecryptsBackToTheSameFile)
{
    const std::vector<uint8_t> plain = Pattern(kDisk, 21);
    WriteFile("disk.img", plain, 0600);

    CommandResult encrypted = Encrypt("disk.img", "disk.hdr");
    ASSERT_EQ(0, encrypted.exitCode) << encrypted.Describe();
    EXPECT_TRUE(Contains(encrypted.out, "data at offset 0")) << encrypted.out;
    // Encrypted where it lies: the same size, every block changed, no header.
    const std::vector<uint8_t> cipher = ReadFile("disk.img");
    ASSERT_EQ(kDisk, cipher.size()) << "the image keeps its size: its data offset stays 0";
    for (size_t b = 0; b < kDisk; b += 4096) {
        EXPECT_FALSE(std::equal(plain.begin() + b, plain.begin() + b + 4096, cipher.begin() + b)) << "block at " << b;
    }
    struct stat status {};
    ASSERT_EQ(0, stat(Path("disk.hdr").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777) << "the header file holds the wrapped key";
    CommandResult info = Marovel({"image", "info", Path("disk.hdr"), "--json"});
    ASSERT_EQ(0, info.exitCode) << info.Describe();
    EXPECT_TRUE(Contains(info.out, "\"detached\":true")) << info.out;
    EXPECT_TRUE(Contains(info.out, "\"dataOffset\":0")) << info.out;
    EXPECT_TRUE(Contains(info.out, "\"dataLength\":65536")) << info.out;

    // The key commands work on the header file as on an image's header.
    CommandResult added = Marovel({"image", "key", "add", Path("disk.hdr"), "--passphrase-file", Path("pw"),
                                   "--new-passphrase-file", Path("other-pw"), "--kdf-log2n", "10"});
    ASSERT_EQ(0, added.exitCode) << added.Describe();

    for (const char* secret : {"pw", "other-pw"}) {
        SCOPED_TRACE(secret);
        CommandResult mounted = Marovel({"mount", Path("disk.img"), "--drive", "E", "--header-file", Path("disk.hdr"),
                                         "--passphrase-file", Path(secret)});
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
        CommandResult read = Marovel({"read", "E:", "-o", Path("read.bin")});
        EXPECT_EQ(0, read.exitCode) << read.Describe();
        EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
        EXPECT_EQ(plain, ReadFile("read.bin")) << "the disk is the original data";
    }

    CommandResult decrypted = Marovel(
        {"image", "decrypt", Path("disk.img"), "--header-file", Path("disk.hdr"), "--passphrase-file", Path("pw")});
    ASSERT_EQ(0, decrypted.exitCode) << decrypted.Describe();
    EXPECT_EQ(plain, ReadFile("disk.img")) << "byte for byte the image encrypted";
    EXPECT_FALSE(std::filesystem::exists(Path("disk.hdr"))) << "a header left beside plain data would garble it";
    EXPECT_FALSE(std::filesystem::exists(Path(".disk.img.marovel-journal")));
}

TEST_F(DetachedHeader, EveryMistakeIsRefusedWithNothingInTheFolderChanged)
{
    // The files in a folder of their own: the harness keeps each command's
    // output beside them.
    std::filesystem::create_directory(Path("f"));
    WriteFile("f/pw", {'p', 'w', '\n'}, 0600);
    WriteFile("f/other-pw", {'n', 'o', '\n'}, 0600);
    WriteFile("f/plain.img", Pattern(kDisk, 1), 0600);
    WriteFile("f/odd.img", Pattern(5000, 2), 0600);
    WriteFile("f/taken.hdr", {'k', 'e', 'e', 'p'}, 0600);
    CreateEncryptedImage("f/inline.img", "64K", "pw");
    WriteFile("f/det.img", Pattern(kDisk, 3), 0600);
    ASSERT_EQ(0, Encrypt("f/det.img", "f/det.hdr").exitCode);
    std::vector<uint8_t> half = ReadFile("f/det.img");
    half.resize(kDisk / 2);
    WriteFile("f/short.img", half, 0600);
    // An encryption cut off after its first steps, its header in cut.hdr.
    WriteFile("f/cut.img", Pattern(kDisk, 4), 0600);
    Invocation cut = Command({"image", "encrypt", Path("f/cut.img"), "--header-file", Path("f/cut.hdr"), "--kdf-log2n",
                              "10", "--new-passphrase-file", Path("pw"), "--chunk-size", "4K"});
    cut.environment.push_back({"MAROVEL_TEST_KILL_AT_WRITE", "6"});
    ASSERT_EQ(-1, RunMarovel(cut, folder_).exitCode);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // file names are made paths of the folder
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"encrypt over an existing header file",
         {"image", "encrypt", "@plain.img", "--header-file", "@taken.hdr", "--new-passphrase-file", "@pw"},
         3,
         "exists already"},
        {"encrypt with the header file in a missing folder",
         {"image", "encrypt", "@plain.img", "--header-file", "@nowhere/p.hdr", "--new-passphrase-file", "@pw",
          "--kdf-log2n", "10"},
         3,
         "cannot create"},
        {"encrypt with the image itself as header file",
         {"image", "encrypt", "@plain.img", "--header-file", "@plain.img", "--new-passphrase-file", "@pw"},
         3,
         "exists already"},
        {"encrypt an image with a header of its own",
         {"image", "encrypt", "@inline.img", "--header-file", "@new.hdr", "--new-passphrase-file", "@pw"},
         3,
         "already has a Marovel header"},
        {"encrypt an image of part of a block",
         {"image", "encrypt", "@odd.img", "--header-file", "@new.hdr", "--new-passphrase-file", "@pw"},
         3,
         "whole number of 4096-byte blocks"},
        {"decrypt with the wrong passphrase",
         {"image", "decrypt", "@det.img", "--header-file", "@det.hdr", "--passphrase-file", "@other-pw"},
         3,
         "wrong passphrase"},
        {"decrypt with an image's own header as header file",
         {"image", "decrypt", "@plain.img", "--header-file", "@inline.img", "--passphrase-file", "@pw"},
         3,
         "not a detached header"},
        {"decrypt with a header file that is no header",
         {"image", "decrypt", "@plain.img", "--header-file", "@taken.hdr", "--passphrase-file", "@pw"},
         3,
         "not a header file"},
        {"decrypt an image with a header of its own through a header file",
         {"image", "decrypt", "@inline.img", "--header-file", "@det.hdr", "--passphrase-file", "@pw"},
         3,
         "has a Marovel header of its own"},
        {"decrypt an image shorter than its header says",
         {"image", "decrypt", "@short.img", "--header-file", "@det.hdr", "--passphrase-file", "@pw"},
         3,
         "does not hold"},
        {"decrypt the header file as if it were the image",
         {"image", "decrypt", "@det.hdr", "--passphrase-file", "@pw"},
         3,
         "is a detached header"},
        {"resize the header file", {"image", "resize", "@det.hdr", "--size", "128K"}, 3, "is a detached header"},
        {"back up the header file as a header", {"image", "header", "backup", "@det.hdr", "@copy.hdr"}, 3, "cp -p"},
        {"mount the header file as the image",
         {"mount", "@det.hdr", "--drive", "E", "--passphrase-file", "@pw"},
         3,
         "is a detached header"},
        {"mount without the header file",
         {"mount", "@det.img", "--drive", "E", "--passphrase-file", "@pw"},
         2,
         "--header-file"},
        {"mount with the wrong passphrase",
         {"mount", "@det.img", "--drive", "E", "--header-file", "@det.hdr", "--passphrase-file", "@other-pw"},
         3,
         "wrong passphrase for"},
        {"mount with a data window of its own",
         {"mount", "@det.img", "--drive", "E", "--header-file", "@det.hdr", "--offset", "4096", "--passphrase-file",
          "@pw"},
         2,
         "drop --offset"},
        {"mount an image cut off in its encryption",
         {"mount", "@cut.img", "--drive", "E", "--header-file", "@cut.hdr", "--passphrase-file", "@pw"},
         3,
         "--header-file"},
        {"resume the encryption with another header file",
         {"image", "encrypt", "@cut.img", "--header-file", "@elsewhere.hdr", "--passphrase-file", "@pw"},
         3,
         "keeps its header in"},
        {"resume the encryption with the header in the image",
         {"image", "encrypt", "@cut.img", "--passphrase-file", "@pw"},
         3,
         "keeps its header in"},
    };
    const std::map<std::string, std::vector<uint8_t>> before = Folder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        for (const std::string& word : c.arguments) {
            arguments.push_back(word[0] == '@' ? Path("f/" + word.substr(1)) : word);
        }
        CommandResult result = Marovel(arguments);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.says)) << result.err;
        EXPECT_EQ("", Changes(before, Folder())) << "nothing in the folder is made, changed or removed";
    }
    EXPECT_TRUE(Marovel({"list", "--json"}).out.find("det.img") == std::string::npos) << "nothing was mounted";
    // The refusals left the cut-off encryption to finish as it would have.
    CommandResult resumed = Marovel(
        {"image", "encrypt", Path("f/cut.img"), "--header-file", Path("f/cut.hdr"), "--passphrase-file", Path("pw")});
    EXPECT_EQ(0, resumed.exitCode) << resumed.Describe();
}

}  // namespace
}  // namespace marovel::test
