// One measured run: bytes moved, wall time, and each request's latency.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace marovel::bench {

class Measurement {
public:
    void Start() { start_ = Clock::now(); }
    // Times one request of `bytes` bytes around `request`.
    template <typename Request>
    void Time(uint64_t bytes, Request&& request)
    {
        auto before = Clock::now();
        request();
        latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        bytes_ += bytes;
    }
    void Stop() { seconds_ = std::chrono::duration<double>(Clock::now() - start_).count(); }

    double MibPerSecond() const { return seconds_ > 0 ? static_cast<double>(bytes_) / (1 << 20) / seconds_ : 0; }
    double Seconds() const { return seconds_; }
    // Latency percentile of the requests, in microseconds.
    double Percentile(double fraction) const
    {
        if (latencies_.empty()) {
            return 0;
        }
        std::vector<double> sorted = latencies_;
        std::sort(sorted.begin(), sorted.end());
        size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
        return sorted[index];
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_;
    double seconds_ = 0;
    uint64_t bytes_ = 0;
    std::vector<double> latencies_;
};

}  // namespace marovel::bench
