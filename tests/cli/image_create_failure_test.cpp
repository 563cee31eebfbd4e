// An image creation that fails on its own, not by a signal: the temporary
// file goes, and the finished file never takes the place of one that
// appeared at its name meanwhile. The creation's own progress and sync
// callbacks stand in for a failing step and for another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>

#include "cli/image/image_file.h"
#include "cli/image/key_wrap.h"
#include "cli/image/secret_bytes.h"

namespace marovel::test {
namespace {

class ImageCreateFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/marovel-create-failure-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }
    // Every name in the folder.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Options of each kind, for `image.img`.
    image::CreateImageOptions Options(image::ImageKind kind)
    {
        image::CreateImageOptions options;
        options.path = Path("image.img");
        options.size = 16 * 4096;
        options.kind = kind;
        options.key = &key_;
        options.passphrase = &passphrase_;
        options.scrypt = image::ScryptParameters{1024, 1, 1};
        return options;
    }

    std::filesystem::path folder_;
    image::ImageKey key_ = image::ImageKey::Random();
    image::SecretBytes passphrase_{"pw", 2};
};

TEST_F(ImageCreateFailure, AStepThatFailsLeavesNeitherTheImageNorItsTemporaryFile)
{
    struct Case {
        const char* name;
        image::ImageKind kind;
        bool failInFill;  // else in the step before the sync
    } cases[] = {
        {"a plain image, before its sync", image::ImageKind::Plain, false},
        {"a plain image, at its progress", image::ImageKind::Plain, true},
        {"a key-file image, in its fill", image::ImageKind::RawKey, true},
        {"a passphrase image, in its fill", image::ImageKind::Passphrase, true},
        {"a passphrase image, after its header", image::ImageKind::Passphrase, false},
    };
    for (const Case& c : cases) {
        image::CreateImageOptions options = Options(c.kind);
        bool temporarySeen = false;
        auto fail = [&] {
            temporarySeen = Names().size() == 1 && Names()[0] != "image.img";
            throw std::runtime_error("the step failed");
        };
        if (c.failInFill) {
            options.progress = [&](uint64_t, uint64_t) { fail(); };
        } else {
            options.syncing = fail;
        }
        EXPECT_THROW(image::CreateImage(options), std::runtime_error) << c.name;
        EXPECT_TRUE(temporarySeen) << c.name << ": the image was not made under a temporary name";
        EXPECT_EQ(std::vector<std::string>{}, Names()) << c.name;
    }
}

TEST_F(ImageCreateFailure, ANameTakenDuringTheCreationIsNeverReplaced)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> take;
    } cases[] = {
        {"a file", [](const std::string& path) { std::ofstream(path) << "theirs"; }},
        {"a dangling symbolic link",
         [this](const std::string& path) { symlink(Path("elsewhere").c_str(), path.c_str()); }},
        {"a folder", [](const std::string& path) { mkdir(path.c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        image::CreateImageOptions options = Options(image::ImageKind::Passphrase);
        options.syncing = [&] { c.take(options.path); };
        try {
            image::CreateImage(options);
            ADD_FAILURE() << c.name << ": the creation succeeded over it";
        } catch (const image::ImageFileError& error) {
            EXPECT_EQ(EEXIST, error.error) << c.name << ": " << error.what();
        }
        EXPECT_EQ(std::vector<std::string>{"image.img"}, Names()) << c.name << ": the temporary file is left";
        struct stat status {};
        ASSERT_EQ(0, lstat(options.path.c_str(), &status)) << c.name;
        EXPECT_NE(16u * 4096 + 4096, static_cast<uint64_t>(status.st_size)) << c.name << ": replaced by the image";
        if (S_ISREG(status.st_mode)) {
            std::ifstream in(options.path);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ("theirs", text) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(Path("elsewhere"))) << c.name << ": written through the link";
        std::filesystem::remove_all(options.path);
    }
}

}  // namespace
}  // namespace marovel::test
