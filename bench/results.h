// The benchmark's results: every contender's measurement in every round,
// reduced to medians, and the ratios of the targets, for people (a table)
// and for machines (--json).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

// One figure of the matrix: a workload ("4K-rand-read"), a variant ("plain",
// "encrypted") and a contender ("stack", "daemon", "raw", ...).
using Cell = std::tuple<std::string, std::string, std::string>;

// One measured part of what a row costs, in the unit of the row's bound.
struct BoundPart {
    std::string label;
    double value = 0;
};

struct Target {
    std::string name;              // what is compared with what
    Cell subject;                  // the stack's figure
    Cell reference;                // what it is held against
    double target = 0;             // the least ratio wanted (0: none, the ratio is shown)
    double referenceFactor = 1;    // the reference's figure is multiplied by this (N disks: N)
    double ratio = 0;              // median over the rounds of subject / reference
    bool measured = false;         // both figures were there in some round
    int round = -1;                // the round whose ratio is the median (-1: worked out otherwise)
    std::string note;              // said next to the ratio
    std::string section;           // which rows it is one of (the README shows the users')
    std::string boundUnit;         // what the parts below are counted in
    std::vector<BoundPart> bound;  // the parts of the subject's cost, from cells of the same run

    bool Short() const { return measured && target > 0 && ratio < target; }
};

// How a limit made of two measured cells combines them, round by round.
enum class Combine {
    // Every byte pays both, one after the other: times per byte add (at
    // depth 1 of equal requests, the two latencies add).
    Serial,
    // The two overlap, as stages of a stream with requests in flight do:
    // the slower one sets the pace.
    Pipelined,
};

class Results {
public:
    void Add(const Cell& cell, Measurement m) { cells_[cell].push_back(std::move(m)); }
    // The round whose throughput is the median of the cell's rounds.
    const Measurement* Median(const Cell& cell) const;
    // Median over the rounds of subject's throughput / reference's, paired
    // round by round.
    // `round`, when given, receives the index of the round whose ratio is
    // the median.
    bool MedianRatio(const Cell& subject, const Cell& reference, double* ratio, double factor = 1,
                     int* round = nullptr) const;

    void AddTarget(std::string name, Cell subject, Cell reference, double target, double referenceFactor = 1,
                   std::string note = "");
    // A target whose ratio the caller worked out (from Rounds).
    void AddComputedTarget(std::string name, double ratio, double wanted, std::string note);
    const std::vector<Measurement>* Rounds(const Cell& cell) const
    {
        auto it = cells_.find(cell);
        return it == cells_.end() ? nullptr : &it->second;
    }
    // Attaches to the target added last the parts of its subject's cost,
    // in `unit`; printed, for the targets still short, after the targets.
    void Bound(std::string unit, std::vector<BoundPart> parts);
    // The microseconds one request of `unitBytes` bytes takes at the cell's
    // throughput in `round` (-1: the cell's median round; `unitBytes` 0: one
    // request as the cell counted them); nothing when the cell was not
    // measured then.
    std::optional<double> Micros(const Cell& cell, double unitBytes, int round) const;
    // The round whose ratio is the median, of the target added last (-1
    // when there is none): the round its bound's parts are read from, so
    // that they are of the same moment as the ratio.
    int LastTargetRound() const { return targets_.empty() ? -1 : targets_.back().round; }
    // Adds the cell `out`, worked out round by round from the rounds of `a`
    // and `b` (a limit no one contender shows); false when either is missing.
    bool AddCombined(const Cell& out, const Cell& a, const Cell& b, Combine how);

    // The section of the targets added from now on.
    void Section(std::string name) { section_ = std::move(name); }

    void AddNote(std::string note) { notes_.push_back(std::move(note)); }
    // The command line a contender ran (the first one of each label is kept),
    // printed with the table so that each can be run again by hand.
    void AddCommand(const std::string& label, const std::vector<std::string>& argv);
    // Every cell's median, for the chart.
    const std::map<Cell, std::vector<Measurement>>& Cells() const { return cells_; }

    void PrintTable(const std::string& heading) const;
    std::string Json(const std::string& options) const;
    // The targets of `section` as a Markdown table, and what bounds those
    // still short, one line each (the README's section of one run).
    std::string MarkdownTable(const std::string& section) const;
    std::string MarkdownBounds(const std::string& section) const;

private:
    std::map<Cell, std::vector<Measurement>> cells_;
    std::vector<Target> targets_;
    std::vector<std::string> notes_;
    std::string section_;
    std::map<std::string, std::string> commands_;
};

}  // namespace marovel::bench
