// One image, one writer, across processes: two daemons (each its own host)
// cannot both mount an image read-write, read-only mounts sit side by side,
// and qemu, which locks images the same way, is kept off a mounted image.
#include <gtest/gtest.h>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

class ImageLockConcurrency : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        other_ = std::make_unique<Daemon>(folder_);
        ASSERT_EQ(0, Marovel({"image", "create", Path("disk.img"), "--size", "64K"}).exitCode);
    }
    void TearDown() override
    {
        if (other_) {
            EXPECT_EQ(0, other_->Terminate()) << other_->Log();
        }
        EndToEnd::TearDown();
    }
    // marovel ARGS through the second daemon.
    CommandResult OnOther(std::vector<std::string> arguments)
    {
        arguments.push_back("--socket");
        arguments.push_back(other_->socket());
        return RunMarovel(Invocation{std::move(arguments), "", std::nullopt, {}}, folder_);
    }
    CommandResult Qemu(const char* program, std::vector<std::string> arguments)
    {
        return RunProgram(program, Invocation{std::move(arguments), "", std::nullopt, {}}, folder_);
    }
    static std::vector<std::string> Mount(const std::string& image, const std::string& drive, bool readOnly)
    {
        std::vector<std::string> arguments{"mount", image, "--drive", drive};
        if (readOnly) {
            arguments.push_back("--read-only");
        }
        return arguments;
    }
    std::unique_ptr<Daemon> other_;
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(ImageLockConcurrency, TwoHostsNeverBothMountAnImageWhileEitherWritesIt)
{
    struct Case {
        const char* name;
        bool firstReadOnly;
        bool secondReadOnly;
        bool admitted;
    };
    const Case cases[] = {
        {"read-write, then read-write", false, false, false},
        {"read-write, then read-only", false, true, false},
        {"read-only, then read-write", true, false, false},
        {"read-only, then read-only", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult first = Marovel(Mount(Path("disk.img"), "E", c.firstReadOnly));
        ASSERT_EQ(0, first.exitCode) << first.Describe();
        CommandResult second = OnOther(Mount(Path("disk.img"), "F", c.secondReadOnly));
        if (c.admitted) {
            EXPECT_EQ(0, second.exitCode) << second.Describe();
            EXPECT_EQ(0, OnOther({"unmount", "F:"}).exitCode);
        } else {
            EXPECT_EQ(3, second.exitCode) << second.Describe();
            EXPECT_TRUE(Contains(second.err, "STATUS_SHARING_VIOLATION")) << second.err;
        }
        ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
    }
    // Once the first host let go, the second mounts it for writing.
    CommandResult after = OnOther(Mount(Path("disk.img"), "F", false));
    EXPECT_EQ(0, after.exitCode) << after.Describe();
    EXPECT_EQ(0, OnOther({"unmount", "F:"}).exitCode);
}

TEST_F(ImageLockConcurrency, QemuIsKeptOffAnImageMountedForWriting)
{
    // qemu-img info is left out: it opens images sharing everything and
    // takes no lock, so no lock can keep it off (it only reads the format).
    const std::vector<std::string> write{"-f", "raw", "-c", "write -P 0x55 0 4k", Path("disk.img")};
    const std::vector<std::string> check{"check", "-f", "raw", Path("disk.img")};
    ASSERT_EQ(0, Marovel(Mount(Path("disk.img"), "E", false)).exitCode);
    CommandResult refusedWrite = Qemu("/usr/bin/qemu-io", write);
    EXPECT_NE(0, refusedWrite.exitCode) << refusedWrite.Describe();
    EXPECT_TRUE(Contains(refusedWrite.err, "lock")) << refusedWrite.err;
    CommandResult refusedCheck = Qemu("/usr/bin/qemu-img", check);
    EXPECT_NE(0, refusedCheck.exitCode) << refusedCheck.Describe();
    EXPECT_TRUE(Contains(refusedCheck.err, "lock")) << refusedCheck.err;
    ASSERT_EQ(0, Marovel({"unmount", "E:"}).exitCode);

    // The refusals were the lock's: with the disk unmounted qemu gets in.
    CommandResult writeAfter = Qemu("/usr/bin/qemu-io", write);
    EXPECT_EQ(0, writeAfter.exitCode) << writeAfter.Describe();
}

}  // namespace
}  // namespace marovel::test
