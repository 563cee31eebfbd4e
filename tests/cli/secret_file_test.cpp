// Key files and passphrase files that other users can read: marovel warns,
// as ssh does for private keys, and refuses them only when told to with
// --refuse-readable-secrets. And what image create's help says the
// encryption protects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

using SecretFiles = EndToEnd;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(SecretFiles, AFileOthersCanReadIsWarnedAboutAndRefusedOnlyWhenAsked)
{
    CreateEncryptedImage("header.img", "64K", "hunter2");
    CommandResult created = Marovel(
        {"image", "create", Path("headerless.img"), "--size", "64K", "--encrypt", "--key-file", Path("k.key")});
    ASSERT_EQ(0, created.exitCode) << created.Describe();
    WriteFile("p.txt", {'h', 'u', 'n', 't', 'e', 'r', '2', '\n'}, 0600);

    struct Case {
        const char* what;
        bool keyFile;  // else a passphrase file
        mode_t mode;
        bool refuse;
        int exitCode;
        const char* message;  // in standard error; nullptr: no warning at all
    } cases[] = {
        {"private key file", true, 0600, true, 0, nullptr},
        {"key file readable by everyone", true, 0644, false, 0, "can be read by other users (its mode is 0644)"},
        {"key file readable by its group, refused", true, 0640, true, 3, "--refuse-readable-secrets refuses it"},
        {"private passphrase file", false, 0600, true, 0, nullptr},
        {"passphrase file readable by everyone", false, 0604, false, 0, "passphrase file " /* then the path */},
        {"passphrase file readable by everyone, refused", false, 0644, true, 3, "--refuse-readable-secrets refuses it"},
    };
    for (const Case& c : cases) {
        const std::string file = Path(c.keyFile ? "k.key" : "p.txt");
        ASSERT_EQ(0, chmod(file.c_str(), c.mode)) << c.what;
        std::vector<std::string> arguments = {"mount", Path(c.keyFile ? "headerless.img" : "header.img"), "--drive",
                                              "E",     c.keyFile ? "--key-file" : "--passphrase-file",    file};
        if (c.refuse) {
            arguments.push_back("--refuse-readable-secrets");
        }
        CommandResult mounted = Marovel(arguments);
        EXPECT_EQ(c.exitCode, mounted.exitCode) << c.what << "\n" << mounted.Describe();
        if (c.message == nullptr) {
            EXPECT_FALSE(Contains(mounted.err, "other users")) << c.what << "\n" << mounted.err;
        } else {
            EXPECT_TRUE(Contains(mounted.err, c.message)) << c.what << "\n" << mounted.err;
            EXPECT_TRUE(Contains(mounted.err, "can be read by other users")) << c.what << "\n" << mounted.err;
        }
        // A refused file mounts nothing; the others mounted E:.
        CommandResult unmounted = Marovel({"unmount", "E:"});
        EXPECT_EQ(c.exitCode == 0 ? 0 : 3, unmounted.exitCode) << c.what << "\n" << unmounted.Describe();
    }
}

TEST_F(SecretFiles, ImageCreateHelpSaysWhatTheEncryptionProtects)
{
    CommandResult help = Marovel({"image", "create", "--help"});
    ASSERT_EQ(0, help.exitCode) << help.Describe();
    for (const char* part : {"What the encryption protects", "AES-128-CBC", "Nothing detects changes",
                             "old copy of the header", "--refuse-readable-secrets"}) {
        EXPECT_TRUE(Contains(help.out, part)) << part << "\n" << help.out;
    }
}

}  // namespace
}  // namespace marovel::test
