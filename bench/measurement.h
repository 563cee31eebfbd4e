// One measured run of one contender: bytes moved, wall time, each request's
// latency, and the CPU time and page faults the run cost.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace marovel::bench {

// CPU seconds and minor page faults of this process, plus those of one
// other process (the daemon) when `otherPid` is given, plus those of waited
// children when `children` is set (qemu-io, the marovel command).
struct Usage {
    double cpuSeconds = 0;
    double minorFaults = 0;
};
Usage UsageNow(int otherPid, bool children);

class Measurement {
public:
    // `otherPid`: a process whose CPU counts too (0: none); `children`:
    // count the CPU of children waited for during the run.
    void Start(int otherPid = 0, bool children = false)
    {
        otherPid_ = otherPid;
        children_ = children;
        before_ = UsageNow(otherPid_, children_);
        start_ = Clock::now();
    }
    // Times one request of `bytes` bytes around `request`.
    template <typename Request>
    void Time(uint64_t bytes, Request&& request)
    {
        auto before = Clock::now();
        request();
        latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        bytes_ += bytes;
        ++requests_;
    }
    void Stop()
    {
        seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
        Usage after = UsageNow(otherPid_, children_);
        cpuSeconds_ = after.cpuSeconds - before_.cpuSeconds;
        faults_ = after.minorFaults - before_.minorFaults;
    }
    // For runs timed as a whole in this process (threads of their own):
    // the bytes and requests of the run.
    void Account(uint64_t bytes, uint64_t requests)
    {
        bytes_ += bytes;
        requests_ += requests;
    }
    // For runs timed as a whole (another program moving the data): the
    // wall time and usage of a run without the data are taken off.
    void SetWhole(uint64_t bytes, uint64_t requests, double seconds, double cpuSeconds)
    {
        bytes_ = bytes;
        requests_ = requests;
        seconds_ = seconds;
        cpuSeconds_ = cpuSeconds;
    }

    double MibPerSecond() const { return seconds_ > 0 ? static_cast<double>(bytes_) / (1 << 20) / seconds_ : 0; }
    double Seconds() const { return seconds_; }
    uint64_t Bytes() const { return bytes_; }
    double CpuSeconds() const { return cpuSeconds_; }
    uint64_t Requests() const { return requests_; }
    // CPU microseconds per request, over every thread of the processes counted.
    double CpuPerRequest() const { return requests_ > 0 ? cpuSeconds_ * 1e6 / static_cast<double>(requests_) : 0; }
    double FaultsPerRequest() const { return requests_ > 0 ? faults_ / static_cast<double>(requests_) : 0; }
    // For runs another program timed per request (fio): its own p50 and
    // p99, in microseconds.
    void SetPercentiles(double p50, double p99)
    {
        p50_ = p50;
        p99_ = p99;
    }
    bool HasLatencies() const { return !latencies_.empty() || p50_ > 0; }
    // Page faults are counted for the runs timed request by request here.
    bool CountsFaults() const { return !latencies_.empty(); }
    // Latency percentile of the requests, in microseconds.
    double Percentile(double fraction) const
    {
        if (latencies_.empty()) {
            return fraction < 0.9 ? p50_ : p99_;
        }
        std::vector<double> sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
        return sorted[index];
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
    Usage before_;
    int otherPid_ = 0;
    bool children_ = false;
    double seconds_ = 0;
    double cpuSeconds_ = 0;
    double faults_ = 0;
    uint64_t bytes_ = 0;
    uint64_t requests_ = 0;
    double p50_ = 0;
    double p99_ = 0;
    std::vector<double> latencies_;
};

}  // namespace marovel::bench
