// The benchmark's chart: per workload, the stack's, raw I/O's, the NBD
// transport floor's and qemu's throughput, each divided by qemu's (so qemu
// is 1.0), as a PNG drawn by gnuplot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/results.h"

namespace marovel::bench {

struct ChartBar {
    std::string label;  // the workload, as the x axis says it
    Cell stack;
    std::optional<Cell> raw;    // none where raw I/O has no such figure
    std::optional<Cell> floor;  // nbdkit's memory plugin, where the row goes through NBD
    Cell qemu;
};

// Writes `png` (with its data file and gnuplot script beside it); returns
// false, and says why in `why`, when gnuplot is missing or fails.
bool DrawChart(const Results& results, const std::vector<ChartBar>& bars, const std::string& title,
               const std::string& png, std::string* why);

}  // namespace marovel::bench
