// qemu-io as a contender.
#include "bench/qemu_contender.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "bench/processes.h"

namespace marovel::bench {

// The id bench0 is what key-secret=bench0 refers to, both at creation and in QemuImageOptions; a
// change here must be made in those strings too.
const char* const kQemuSecret = "secret,id=bench0,data=marovel-bench";

void CreateLuksImage(const std::string& path, uint64_t size)
{
    std::vector<std::string> create = {"qemu-img",
                                       "create",
                                       "-q",
                                       "-f",
                                       "luks",
                                       "--object",
                                       kQemuSecret,
                                       "-o",
                                       "key-secret=bench0,cipher-alg=aes-128,cipher-mode=cbc,ivgen-alg=plain64,"
                                       "iter-time=10",
                                       path,
                                       std::to_string(size)};
    // qemu times its key derivation by the thread's CPU clock, which a
    // loaded machine's coarse accounting often leaves unmoved: at load 40,
    // 24 of 40 tries failed so, several in a row, each after a second or so.
    for (int attempt = 1;; ++attempt) {
        try {
            RunProgram(create);
            return;
        } catch (const std::exception&) {
            // Any failure is retried, whatever its cause, so a lasting one surfaces only on try
            // 100, after 99 pauses of 50 ms, about 5 s of sleep.
            if (attempt == 100) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

std::string QemuImageOptions(const std::string& path, bool luks, bool direct)
{
    // For path /t/a with both flags set this gives
    // driver=luks,key-secret=bench0,file.driver=file,file.filename=/t/a,file.aio=native,cache.direct=on.
    // The file. keys configure the layer under the format driver. qemu accepts aio=native only
    // together with cache.direct=on, so the two switch as a pair.
    return std::string(luks ? "driver=luks,key-secret=bench0," : "driver=raw,") +
           "file.driver=file,file.filename=" + path +
           (direct ? ",file.aio=native,cache.direct=on" : ",cache.direct=off");
}

QemuImage::QemuImage(const std::string& folder, const std::string& name, bool luks, uint64_t size, bool direct)
    : folder_(folder), path_(folder + "/" + name), luks_(luks), direct_(direct), empty_(folder + "/empty.qemu")
{
    if (luks) {
        CreateLuksImage(path_, size);
    } else {
        RunProgram({"qemu-img", "create", "-q", "-f", "raw", path_, std::to_string(size)});
    }
    // The empty script is what Run feeds qemu-io to time an open with no requests.
    std::ofstream(empty_).flush();
    std::string fill = folder_ + "/fill.qemu";
    // Writing the whole range once allocates the file's blocks, so later reads fetch data rather
    // than holes. The temporary stream is closed at the end of the statement, before qemu-io reads
    // the script.
    std::ofstream(fill) << "write -q -P 0x5a 0 " << size << "\n";
    RunProgram(Command(), fill);
}

// No commands are on the command line, so qemu-io takes them from standard input, where RunProgram
// puts the script.
std::vector<std::string> QemuImage::Command() const
{
    std::vector<std::string> command = {"qemu-io"};
    if (luks_) {
        command.insert(command.end(), {"--object", kQemuSecret});
    }
    command.insert(command.end(), {"--image-opts", QemuImageOptions(path_, luks_, direct_)});
    return command;
}

Measurement QemuImage::Run(const Workload& workload)
{
    std::string script = folder_ + "/" + workload.name + ".qemu";
    {
        // The inner scope closes the stream, so the script is complete on disk before the runs
        // start.
        std::ofstream out(script);
        for (uint64_t offset : workload.offsets) {
            out << (workload.write ? "write -q " : "read -q ") << offset << ' ' << workload.request << '\n';
        }
    }
    Usage before = UsageNow(0, true);
    double opening = RunProgram(Command(), empty_);
    Usage middle = UsageNow(0, true);
    double whole = RunProgram(Command(), script);
    Usage after = UsageNow(0, true);
    // The first difference is the run with requests, the second the bare open: 1.5 s and 0.2 s of
    // CPU leave 1.3 s for the workload.
    double cpu = (after.cpuSeconds - middle.cpuSeconds) - (middle.cpuSeconds - before.cpuSeconds);
    Measurement m;
    // Noise can make the bare open the slower of the two on a tiny workload. The floors keep the
    // time above zero, which MibPerSecond needs to report a rate, and the CPU from going negative.
    m.SetWhole(workload.Bytes(), workload.offsets.size(), std::max(whole - opening, 1e-6), std::max(cpu, 0.0));
    return m;
}

}  // namespace marovel::bench
