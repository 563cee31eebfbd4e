/*
 * Makes one scratch folder per process on first use and fills files in it with a predictable
 * pattern. The first call to ScratchFolder also registers the removal, so a process that never
 * asks for the folder leaves nothing to clean up.
 */
#include "fuzz/support/scratch_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fuzz/support/fuzz_checks.h"

namespace marovel::fuzz {

static void RemoveScratch()
{
    // Errors are dropped because the process is already exiting.
    std::error_code ignored;
    std::filesystem::remove_all(ScratchFolder(), ignored);
}

const std::string& ScratchFolder()
{
    // Never destroyed: the exit handler that removes it runs after static
    // destructors would have.
    static const std::string* folder = [] {
        char pattern[] = "/tmp/marovel-fuzz-XXXXXX";
        Require(mkdtemp(pattern) != nullptr, "cannot make a scratch folder");
        chmod(pattern, 0755);
        std::atexit(RemoveScratch);
        return new std::string(pattern);
    }();
    return *folder;
}

std::string MakeScratchFile(const std::string& name, uint64_t size, uint8_t salt)
{
    std::string path = ScratchFolder() + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    Require(fd >= 0, "cannot create " + path);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); i++) {
        // The cast keeps the low byte: with salt 0, byte 37 is 259 & 0xFF = 3, and the pattern
        // repeats every 256 bytes.
        bytes[i] = static_cast<uint8_t>(i * 7 + salt);
    }
    Require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "cannot fill " + path);
    ::fchmod(fd, 0666);
    ::close(fd);
    return path;
}

}  // namespace marovel::fuzz
