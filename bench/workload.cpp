// Workloads, buffers and usage counters.
#include "bench/workload.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <unistd.h>

#include "bench/measurement.h"

namespace marovel::bench {

// Builds the request lists that contenders replay, the aligned buffers they use and the CPU and
// fault readings taken around a run. A workload is fully determined by its arguments, so
// contenders given the same ones see the same offsets in the same order. Offsets are whole
// multiples of the request size, and diskSize must hold at least one request because the slot
// count is used as a divisor.
Workload MakeWorkload(uint32_t request, bool write, bool random, uint64_t count, uint64_t diskSize)
{
    Workload workload;
    workload.request = request;
    workload.write = write;
    workload.random = random;
    // 4096 >> 10 gives "4K" and 1048576 >> 20 gives "1M".
    std::string size = request >= (1u << 20) ? std::to_string(request >> 20) + "M"
                                             : std::to_string(request >> 10) + "K";
    workload.name = size + (random ? "-rand-" : "-seq-") + (write ? "write" : "read");
    uint64_t slots = diskSize / request;
    // A fixed seed, varied by size and direction, makes random runs repeatable.
    std::mt19937_64 generator(0x4D41524FULL + request + (write ? 1 : 0));
    for (uint64_t i = 0; i < count; ++i) {
        // Sequential runs wrap at the end: with 256 slots, request 257 goes to slot 1.
        uint64_t slot = random ? generator() % slots : i % slots;
        workload.offsets.push_back(slot * request);
    }
    return workload;
}

AlignedBuffer::AlignedBuffer(size_t size) : size(size)
{
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, size) != 0) {
        throw std::bad_alloc();
    }
    data = static_cast<uint8_t*>(memory);
    // Touches the pages up front, so their first-use faults fall outside the timed runs.
    std::memset(data, 0x5A, size);
}

AlignedBuffer::~AlignedBuffer()
{
    std::free(data);
}

// The counters are running totals; a caller takes two readings and subtracts.
Usage UsageNow(int otherPid, bool children)
{
    Usage usage;
    auto add = [&usage](const rusage& r) {
        usage.cpuSeconds += static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                            static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        usage.minorFaults += static_cast<double>(r.ru_minflt);
    };
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    add(self);
    if (children) {
        rusage waited{};
        // Covers only children that have ended and been waited for.
        getrusage(RUSAGE_CHILDREN, &waited);
        add(waited);
    }
    if (otherPid > 0) {
        // Fields 10 (minflt), 14 (utime) and 15 (stime) of /proc/PID/stat.
        std::ifstream stat("/proc/" + std::to_string(otherPid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may itself contain spaces or ')', so counting starts
        // after the last one. An unreadable stat file leaves the text empty and adds nothing.
        size_t close = text.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            double minflt = 0, utime = 0, stime = 0;
            // Skipping ") " lands on the state, which is field 3.
            for (int index = 3; fields >> field; ++index) {
                if (index == 10)
                    minflt = std::stod(field);
                if (index == 14)
                    utime = std::stod(field);
                if (index == 15) {
                    stime = std::stod(field);
                    break;
                }
            }
            // utime and stime are in clock ticks: at 100 per second, 250 ticks are 2.5 s.
            double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
            usage.cpuSeconds += (utime + stime) / tick;
            usage.minorFaults += minflt;
        }
    }
    return usage;
}

}  // namespace marovel::bench
