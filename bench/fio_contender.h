// fio as users run it: its nbd engine against an NBD server's socket, or
// libaio on a file (raw I/O's own figure), one job a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

struct FioJob {
    std::string name;  // the workload's name in the table ("fio-4K-rr-qd1")
    std::string rw;    // fio's --rw: randread, randwrite, read
    uint32_t block = 0;
    int depth = 1;
    uint64_t span = 0;  // the bytes of the disk the job touches
    double seconds = 0;
};

// The arguments for `job` against `target`: an nbd+unix URI (the nbd
// engine), or a file path (libaio, O_DIRECT when `direct`).
std::vector<std::string> FioCommand(const FioJob& job, const std::string& target, bool direct,
                                    const std::string& output);

// Runs fio and reads its JSON report: bytes, requests, p50/p99 completion
// latency; the CPU of fio and of `otherPid` (the daemon, or 0).
Measurement RunFio(const FioJob& job, const std::string& target, bool direct, const std::string& folder, int otherPid);

}  // namespace marovel::bench
