// The transfer commands.
#include "bench/transfer_contenders.h"

#include "bench/processes.h"
#include "bench/qemu_contender.h"

namespace marovel::bench {

// Builds the argument lists for programs that copy a disk's contents to or from a file, and times
// such a program as one transfer. In each builder `write` means towards the disk and its absence
// means from it. Every element is a complete argument, so paths with blanks need no quoting. The
// lists are only data until the caller hands one to TimeTransfer.
std::vector<std::string> MarovelTransferCommand(const std::string& marovel, const std::string& socket,
                                                const std::string& drive, bool write, const std::string& file,
                                                uint64_t bytes)
{
    return {marovel,
            write ? "write" : "read",
            drive,
            "--socket",
            socket,
            "--length",
            std::to_string(bytes),
            write ? "-i" : "-o",
            file};
}

std::vector<std::string> DdCommand(const std::string& raw, bool write, const std::string& source, uint64_t bytes,
                                   bool direct)
{
    // Counts blocks of 1 MiB to match bs=1M, so 1 GiB gives count=1024. A remainder below 1 MiB is
    // dropped, so sizes should be whole MiB.
    std::string count = "count=" + std::to_string(bytes >> 20);
    if (write) {
        // conv=notrunc keeps dd from cutting the target short before it writes. Direct I/O is
        // asked for on the raw side only, in either direction.
        std::vector<std::string> command = {"dd",  "if=" + source, "of=" + raw,  "bs=1M",
                                            count, "conv=notrunc", "status=none"};
        if (direct) {
            command.push_back("oflag=direct");
        }
        return command;
    }
    std::vector<std::string> command = {"dd", "if=" + raw, "of=/dev/null", "bs=1M", count, "status=none"};
    if (direct) {
        command.push_back("iflag=direct");
    }
    return command;
}

std::vector<std::string> QemuConvertCommand(const std::string& luks, bool write, const std::string& file, bool direct)
{
    // The raw side as `marovel read -o`/`write -i` has it: through the page
    // cache, unflushed (qemu-img convert's default for its target).
    if (write) {
        // -n skips creating the target, so the data goes into the existing image. The target is
        // described by options and not by a file name, hence --target-image-opts here and
        // --image-opts for the source when reading.
        return {"qemu-img",
                "convert",
                "-n",
                "--object",
                kQemuSecret,
                "-f",
                "raw",
                file,
                "--target-image-opts",
                QemuImageOptions(luks, true, direct)};
    }
    return {"qemu-img", "convert", "--object", kQemuSecret, "--image-opts", QemuImageOptions(luks, true, direct),
            "-O",       "raw",     file};
}

Measurement TimeTransfer(const std::vector<std::string>& command, uint64_t bytes, int otherPid)
{
    return TimeProgram(command, bytes, bytes >> 20, otherPid);
}

}  // namespace marovel::bench
