// image create as a process: an interrupted creation leaves nothing behind,
// and --no-fill makes a sparse encrypted image that still works.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

using ImageCreateConcurrency = EndToEnd;

// Lists just the top level of the folder, with no descent into subfolders. A name starting with
// "daemon" or holding ".out" or ".err" anywhere is dropped, so a file under test must not be named
// that way or it goes unseen. The directory iterator gives no fixed order, so comparing the result
// with a list, as the test below does, is dependable for one name at most.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Not the daemon's socket and log, nor the captured streams.
        if (name.rfind("daemon", 0) != 0 && name.find(".out") == std::string::npos &&
            name.find(".err") == std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(ImageCreateConcurrency, SigintOrSigtermDuringTheFillLeavesNoImageAndNoKeyFile)
{
    WriteFile("pw", {'p', 'w', '\n'});
    struct Case {
        const char* name;
        int signal;
        // Arguments added after the common "image create" ones; they decide where the key comes
        // from.
        std::vector<std::string> extra;
    } cases[] = {
        {"passphrase image, SIGINT", SIGINT, {"--passphrase-file", Path("pw"), "--kdf-log2n", "10"}},
        {"key-file image, SIGTERM", SIGTERM, {"--key-file", Path("key")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size has to be large enough that the fill is still running when the signal arrives;
        // with a small image the process could finish first and leave a complete image.
        std::vector<std::string> arguments = {"image", "create", Path("big.img"), "--size", "4G", "--encrypt"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        Background create(Command(arguments), folder_);
        // Interrupted once the fill has begun: the temporary file is there
        // and growing.
        ASSERT_TRUE(WaitUntil([&] {
            for (const std::string& name : FilesIn(folder_)) {
                struct stat status {};
                // stat can fail if the file goes away between the listing and this call; that
                // counts as not started yet, and the wait goes on. st_blocks counts 512-byte
                // units, so more than 2048 of them means over 1 MiB is really allocated, not just
                // a length that was set.
                if (name.find(".partial-") != std::string::npos && stat(Path(name).c_str(), &status) == 0 &&
                    status.st_blocks > 2048) {
                    return true;
                }
            }
            return false;
        }));
        create.Kill(c.signal);
        // Wait gives a death by signal as the negated number, -2 for SIGINT, so a process that
        // caught the signal and then exited with an ordinary code would fail here.
        EXPECT_EQ(-c.signal, create.Wait());
        // Both cases share one folder, so anything the first leaves behind would also show up in
        // the second. The passphrase file was there before and must survive.
        EXPECT_EQ(std::vector<std::string>{"pw"}, FilesIn(folder_)) << "no image, no temporary file, no key file";
    }
}

TEST_F(ImageCreateConcurrency, NoFillMakesASparseEncryptedImageThatMountsAndKeepsWhatIsWritten)
{
    CommandResult created = Marovel({"image", "create", Path("quick.img"), "--size", "64M", "--encrypt", "--no-fill",
                                     "--passphrase-fd", "0", "--kdf-log2n", "10"},
                                    "pw\n");
    ASSERT_EQ(0, created.exitCode) << created.Describe();
    EXPECT_NE(std::string::npos, created.out.find("not filled: blocks not yet written read as random bytes"))
        << created.out;
    struct stat status {};
    ASSERT_EQ(0, stat(Path("quick.img").c_str(), &status));
    // 4096 bytes of header and 67108864 of data make 67112960: the length is the full one even
    // though the data was skipped.
    EXPECT_EQ(4096 + (64 << 20), status.st_size);
    // Allocation is what tells a sparse file from a filled one: a filled image would take about 64
    // MiB here, against the limit of 1 MiB.
    EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the data was written after all";

    ASSERT_EQ(0, Marovel({"mount", Path("quick.img"), "--drive", "E", "--passphrase-fd", "0"}, "pw\n").exitCode);
    WriteFile("block.bin", Pattern(8192, 3));
    // The 8192 bytes go to a range that creation never wrote, so the read below shows that data
    // written into a hole comes back decrypted correctly.
    ASSERT_EQ(0, Marovel({"write", "E:", "--offset", "1M", "-i", Path("block.bin")}).exitCode);
    ASSERT_EQ(0, Marovel({"read", "E:", "--offset", "1M", "--length", "8K", "-o", Path("back.bin")}).exitCode);
    EXPECT_EQ(Pattern(8192, 3), ReadFile("back.bin"));
    EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
}

}  // namespace
}  // namespace marovel::test
