// The benchmark's results: every contender's measurement in every round,
// reduced to medians, and the ratios of the targets, for people (a table)
// and for machines (--json).
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

// One figure of the matrix: a workload ("4K-rand-read"), a variant ("plain",
// "encrypted") and a contender ("stack", "daemon", "raw", ...).
using Cell = std::tuple<std::string, std::string, std::string>;

struct Target {
    std::string name;            // what is compared with what
    Cell subject;                // the stack's figure
    Cell reference;              // what it is held against
    double target = 0;           // the least ratio wanted (0: none, the ratio is shown)
    double referenceFactor = 1;  // the reference's figure is multiplied by this (N disks: N)
    double ratio = 0;            // median over the rounds of subject / reference
    bool measured = false;       // both figures were there in some round
    std::string note;            // said next to the ratio
};

class Results {
public:
    void Add(const Cell& cell, Measurement m) { cells_[cell].push_back(std::move(m)); }
    // The round whose throughput is the median of the cell's rounds.
    const Measurement* Median(const Cell& cell) const;
    // Median over the rounds of subject's throughput / reference's, paired
    // round by round.
    bool MedianRatio(const Cell& subject, const Cell& reference, double* ratio, double factor = 1) const;

    void AddTarget(std::string name, Cell subject, Cell reference, double target, double referenceFactor = 1,
                   std::string note = "");
    // A target whose ratio the caller worked out (from Rounds).
    void AddComputedTarget(std::string name, double ratio, double wanted, std::string note);
    const std::vector<Measurement>* Rounds(const Cell& cell) const
    {
        auto it = cells_.find(cell);
        return it == cells_.end() ? nullptr : &it->second;
    }
    void AddNote(std::string note) { notes_.push_back(std::move(note)); }
    // The command line a contender ran (the first one of each label is kept),
    // printed with the table so that each can be run again by hand.
    void AddCommand(const std::string& label, const std::vector<std::string>& argv);
    // Every cell's median, for the chart.
    const std::map<Cell, std::vector<Measurement>>& Cells() const { return cells_; }

    void PrintTable(const std::string& heading) const;
    std::string Json(const std::string& options) const;

private:
    std::map<Cell, std::vector<Measurement>> cells_;
    std::vector<Target> targets_;
    std::vector<std::string> notes_;
    std::map<std::string, std::string> commands_;
};

}  // namespace marovel::bench
