// Key files and passphrase files that other users can read: marovel warns,
// as ssh does for private keys, and refuses them only when told to with
// --refuse-readable-secrets. And what image create's help says the
// encryption protects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/ui/secret_file_check.h"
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
    // The test's folder is open to every user, which would make every
    // secret in it replaceable: only its owner may write it here.
    ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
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

// A private file in a folder others may write can be replaced by them (a
// key of their choosing, a passphrase file that is theirs): warned about as
// a readable one is, and refused likewise when asked. The sticky bit, which
// keeps others from renaming what is not theirs, makes the folder safe.
TEST_F(SecretFiles, APrivateFileInAFolderOthersCanWriteIsWarnedAboutAndRefusedWhenAsked)
{
    CreateEncryptedImage("header.img", "64K", "hunter2");
    struct Case {
        const char* what;
        const char* folder;
        mode_t folderMode;
        bool refuse;
        int exitCode;
        const char* message;  // nullptr: no warning
    } cases[] = {
        {"in a folder anyone can write", "open", 0777, false, 0, "can be replaced by other users (its folder "},
        {"in a folder anyone can write, refused", "open2", 0777, true, 3, "--refuse-readable-secrets refuses it"},
        {"in a sticky folder anyone can write", "sticky", 01777, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, mkdir(Path(c.folder).c_str(), 0700));
        ASSERT_EQ(0, chmod(Path(c.folder).c_str(), c.folderMode));
        // The test's own folder is open to everyone too: the private file's
        // folder is made the only open one on the way by closing it here.
        ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
        WriteFile(std::string(c.folder) + "/p.txt", {'h', 'u', 'n', 't', 'e', 'r', '2', '\n'}, 0600);
        std::vector<std::string> arguments = {"mount", Path("header.img"),  "--drive",
                                              "E",     "--passphrase-file", Path(std::string(c.folder) + "/p.txt")};
        if (c.refuse) {
            arguments.push_back("--refuse-readable-secrets");
        }
        CommandResult mounted = Marovel(arguments);
        ASSERT_EQ(0, chmod(folder_.c_str(), 0777));
        EXPECT_EQ(c.exitCode, mounted.exitCode) << mounted.Describe();
        if (c.message == nullptr) {
            EXPECT_FALSE(Contains(mounted.err, "other users")) << mounted.err;
        } else {
            EXPECT_TRUE(Contains(mounted.err, c.message)) << mounted.err;
        }
        EXPECT_EQ(c.exitCode == 0 ? 0 : 3, Marovel({"unmount", "E:"}).exitCode);
    }
}

// The rule itself, on a small tree: which folders and links on a secret
// file's way let other users replace it. The rows that need another user's
// file or group run only as root.
TEST(SecretFileFolders, AnyFolderOrLinkOnTheWayThatOthersControlIsNamed)
{
    char pattern[] = "/tmp/marovel-secret-folders-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string root = pattern;
    ASSERT_EQ(0, chmod(root.c_str(), 0700));
    auto folder = [&](const std::string& name, mode_t mode) {
        ASSERT_EQ(0, mkdir((root + "/" + name).c_str(), 0700));
        ASSERT_EQ(0, chmod((root + "/" + name).c_str(), mode));
    };
    auto file = [&](const std::string& name) {
        std::ofstream((root + "/" + name).c_str()) << "secret";
        ASSERT_EQ(0, chmod((root + "/" + name).c_str(), 0600));
    };
    folder("private", 0700);
    file("private/key");
    folder("open", 0777);
    folder("open/inner", 0700);
    file("open/inner/key");
    folder("sticky", 01777);
    file("sticky/key");
    folder("group", 0770);
    file("group/key");
    ASSERT_EQ(0, symlink((root + "/open/inner").c_str(), (root + "/private/to-open").c_str()));
    struct Case {
        const char* what;
        std::string path;
        std::string because;  // empty when safe
    };
    std::vector<Case> cases = {
        {"a private folder", root + "/private/key", ""},
        {"an open folder above a private one", root + "/open/inner/key", "can be written by everyone (mode 0777)"},
        {"a sticky open folder", root + "/sticky/key", ""},
        {"a folder writable by the user's own group", root + "/group/key", ""},
        {"a link of the user's into an open folder", root + "/private/to-open/key", "can be written by everyone"},
        {"an open folder named with ..", root + "/private/../open/inner/key", "its folder " + root + "/open "},
    };
    if (geteuid() == 0) {
        folder("foreign-group", 0770);
        file("foreign-group/key");
        ASSERT_EQ(0, chown((root + "/foreign-group").c_str(), 0, 4242));
        folder("theirs", 0755);
        file("theirs/key");
        ASSERT_EQ(0, chown((root + "/theirs").c_str(), 1002, 1002));
        ASSERT_EQ(0, symlink((root + "/private").c_str(), (root + "/their-link").c_str()));
        ASSERT_EQ(0, lchown((root + "/their-link").c_str(), 1002, 1002));
        cases.push_back({"a folder writable by another group", root + "/foreign-group/key", "by group 4242"});
        cases.push_back({"a folder of another user", root + "/theirs/key", "belongs to user 1002"});
        cases.push_back({"another user's link", root + "/their-link/key", "the link " + root + "/their-link"});
    } else {
        std::printf("the rows of other users' folders, groups and links need root: not run\n");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = ui::WhyOthersCanReplace(c.path);
        if (c.because.empty()) {
            EXPECT_EQ("", why);
        } else {
            EXPECT_NE(std::string::npos, why.find(c.because)) << why;
        }
    }
    std::filesystem::remove_all(root);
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
