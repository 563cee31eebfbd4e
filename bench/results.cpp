// Medians, ratios and their printing.
#include "bench/results.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace marovel::bench {
// Keeps each cell's rounds and reduces them to a median, to ratios between cells and to printed,
// JSON or Markdown reports. A target's ratio is worked out when it is added, so its cells must be
// complete by then, including those AddCombined derives from others. Bound and LastTargetRound
// refer to the target added last and so belong right after it. The reports only read this state. A
// median is the upper middle of the sorted rounds when their number is even, and the pointer
// returned here points into cells_, so it lasts only while that cell's rounds stay unchanged.
const Measurement* Results::Median(const Cell& cell) const
{
    auto it = cells_.find(cell);
    if (it == cells_.end() || it->second.empty()) {
        return nullptr;
    }
    std::vector<const Measurement*> sorted;
    for (const Measurement& m : it->second) {
        sorted.push_back(&m);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Measurement* a, const Measurement* b) { return a->MibPerSecond() < b->MibPerSecond(); });
    return sorted[sorted.size() / 2];
}

// Divides within each round before taking the median, so that a slow moment of the machine weighs
// on both sides of a ratio. Subject rounds of 100, 90 and 120 MiB/s against 50, 100 and 80 give
// 2.0, 0.9 and 1.5: the ratio is 1.5 and the round is 2. Rounds that only one side has are
// ignored. On false, neither output is written.
bool Results::MedianRatio(const Cell& subject, const Cell& reference, double* ratio, double factor, int* round) const
{
    auto a = cells_.find(subject);
    auto b = cells_.find(reference);
    if (a == cells_.end() || b == cells_.end()) {
        return false;
    }
    std::vector<std::pair<double, int>> ratios;
    for (size_t r = 0; r < std::min(a->second.size(), b->second.size()); ++r) {
        double below = b->second[r].MibPerSecond() * factor;
        // A reference without throughput would divide by zero, so its round is left out. The index
        // stored is still the one in the cells' own rounds, which Micros relies on.
        if (below > 0) {
            ratios.emplace_back(a->second[r].MibPerSecond() / below, static_cast<int>(r));
        }
    }
    if (ratios.empty()) {
        return false;
    }
    // Sorts by ratio, and equal ratios by round, so the round reported is the same for the same
    // figures.
    std::sort(ratios.begin(), ratios.end());
    *ratio = ratios[ratios.size() / 2].first;
    if (round != nullptr) {
        *round = ratios[ratios.size() / 2].second;
    }
    return true;
}

// The ratio is fixed here, and rounds added to either cell later do not change it. When no round
// can be compared, the target is still kept, with measured false and round -1, so that the reports
// show it as not measured.
void Results::AddTarget(std::string name, Cell subject, Cell reference, double wanted, double referenceFactor,
                        std::string note)
{
    Target target;
    target.name = std::move(name);
    target.subject = std::move(subject);
    target.reference = std::move(reference);
    target.target = wanted;
    target.referenceFactor = referenceFactor;
    target.note = std::move(note);
    target.section = section_;
    target.measured = MedianRatio(target.subject, target.reference, &target.ratio, target.referenceFactor,
                                  &target.round);
    targets_.push_back(std::move(target));
}

// The round stays -1 because no single round stands behind the ratio. Passed on to Micros through
// LastTargetRound, it selects each cell's own median round.
void Results::AddComputedTarget(std::string name, double ratio, double wanted, std::string note)
{
    Target target;
    target.name = std::move(name);
    target.ratio = ratio;
    target.target = wanted;
    target.measured = true;
    target.note = std::move(note);
    target.section = section_;
    targets_.push_back(std::move(target));
}

// A second call for the same target replaces its unit and parts. Without a target there is nothing
// to attach to, and the parts are dropped.
void Results::Bound(std::string unit, std::vector<BoundPart> parts)
{
    if (targets_.empty()) {
        return;
    }
    targets_.back().boundUnit = std::move(unit);
    targets_.back().bound = std::move(parts);
}

// Scales the whole run's time to one unit: 1 GiB in 2 s with a unit of 4096 bytes is 2,000,000 us
// over 262,144 units, about 7.6 us. This is elapsed time divided by work done, not a median
// latency, so requests that overlap make it smaller than the time each of them took.
std::optional<double> Results::Micros(const Cell& cell, double unitBytes, int round) const
{
    const Measurement* m = nullptr;
    if (round < 0) {
        // A negative round takes the median. A round past the end leaves m null and ends in
        // nullopt, with no fallback to the median.
        m = Median(cell);
    } else if (const std::vector<Measurement>* rounds = Rounds(cell);
               rounds != nullptr && static_cast<size_t>(round) < rounds->size()) {
        m = &(*rounds)[round];
    }
    if (m == nullptr || m->Seconds() <= 0 || m->Requests() == 0) {
        return std::nullopt;
    }
    if (unitBytes <= 0) {
        return m->Seconds() * 1e6 / static_cast<double>(m->Requests());
    }
    if (m->Bytes() == 0) {
        return std::nullopt;
    }
    return m->Seconds() * 1e6 * unitBytes / static_cast<double>(m->Bytes());
}

// Brings b's cost to a's byte count and then joins the two. If a moved 1024 MiB in 2 s and b 512
// MiB in 1.5 s, the scale is 2 and b counts as 3 s: Serial gives 5 s, Pipelined 3 s. The result
// carries a's bytes and requests.
bool Results::AddCombined(const Cell& out, const Cell& a, const Cell& b, Combine how)
{
    const std::vector<Measurement>* first = Rounds(a);
    const std::vector<Measurement>* second = Rounds(b);
    if (first == nullptr || second == nullptr) {
        return false;
    }
    std::vector<Measurement> combined;
    for (size_t round = 0; round < std::min(first->size(), second->size()); ++round) {
        const Measurement& x = (*first)[round];
        const Measurement& y = (*second)[round];
        // Without bytes on both sides there is no scale to work out, so the round adds nothing.
        if (x.Bytes() == 0 || y.Bytes() == 0) {
            continue;
        }
        // y's time and CPU for x's bytes.
        double scale = static_cast<double>(x.Bytes()) / static_cast<double>(y.Bytes());
        double seconds = how == Combine::Serial ? x.Seconds() + y.Seconds() * scale
                                                : std::max(x.Seconds(), y.Seconds() * scale);
        Measurement m;
        // The CPU times add up for both ways of combining, because overlap shortens the elapsed
        // time but not the work.
        m.SetWhole(x.Bytes(), x.Requests(), seconds, x.CpuSeconds() + y.CpuSeconds() * scale);
        combined.push_back(std::move(m));
    }
    if (combined.empty()) {
        return false;
    }
    // Replaces whatever `out` held, unlike Add, so calling this again does not pile up rounds.
    cells_[out] = std::move(combined);
    return true;
}

void Results::AddCommand(const std::string& label, const std::vector<std::string>& argv)
{
    if (commands_.count(label) != 0) {
        return;
    }
    std::string line;
    for (const std::string& argument : argv) {
        // An argument that the shell would split or expand is put in single quotes. An empty one
        // is quoted too, since it would otherwise vanish from the line and shift the arguments
        // after it.
        bool plain = argument.find_first_of(" \t'\"$;&|<>()*?[]") == std::string::npos && !argument.empty();
        line += (line.empty() ? "" : " ") + (plain ? argument : "'" + argument + "'");
    }
    commands_[label] = line;
}

void Results::PrintTable(const std::string& heading) const
{
    std::printf("%s\n\n", heading.c_str());
    std::printf("%-19s %-9s %-10s %10s %9s %9s %10s %9s\n", "workload", "variant", "contender", "MiB/s", "p50 us",
                "p99 us", "CPU us/req", "faults/req");
    std::string last;
    for (const auto& [cell, rounds] : cells_) {
        const auto& [workload, variant, contender] = cell;
        // Not null here: Add and AddCombined never leave a cell without rounds.
        const Measurement* m = Median(cell);
        // The map is ordered by workload, then variant, then contender, so rows of one group are
        // neighbours and a change of the first two marks a new group.
        if (workload + variant != last && !last.empty()) {
            std::printf("\n");
        }
        last = workload + variant;
        if (m->HasLatencies()) {
            char faults[32] = "-";
            if (m->CountsFaults()) {
                std::snprintf(faults, sizeof(faults), "%.2f", m->FaultsPerRequest());
            }
            std::printf("%-19s %-9s %-10s %10.1f %9.1f %9.1f %10.1f %9s\n", workload.c_str(), variant.c_str(),
                        contender.c_str(), m->MibPerSecond(), m->Percentile(0.5), m->Percentile(0.99),
                        m->CpuPerRequest(), faults);
        } else {
            std::printf("%-19s %-9s %-10s %10.1f %9s %9s %10.1f %9s\n", workload.c_str(), variant.c_str(),
                        contender.c_str(), m->MibPerSecond(), "-", "-", m->CpuPerRequest(), "-");
        }
    }
    std::printf("\ntargets (median over the rounds of the ratio in each round)\n\n");
    std::printf("%-70s %7s %7s  %s\n", "ratio", "got", "target", "");
    for (const Target& t : targets_) {
        // Tested first because an unmeasured target still holds a ratio of 0, which would
        // otherwise print as a real result.
        if (!t.measured) {
            char wanted[16] = "-";
            if (t.target > 0) {
                std::snprintf(wanted, sizeof(wanted), "%.2f", t.target);
            }
            std::printf("%-70s %7s %7s  not measured%s%s\n", t.name.c_str(), "-", wanted, t.note.empty() ? "" : ": ",
                        t.note.c_str());
            continue;
        }
        if (t.target <= 0) {
            std::printf("%-70s %7.2f %7s  %s%s%s\n", t.name.c_str(), t.ratio, "-", "(no target)",
                        t.note.empty() ? "" : "  ", t.note.c_str());
            continue;
        }
        // Reaching the target exactly counts as met, in agreement with Short(), which asks for a
        // ratio strictly below it.
        bool met = t.ratio >= t.target;
        std::printf("%-70s %7.2f %7.2f  %s%s%s\n", t.name.c_str(), t.ratio, t.target, met ? "ok" : "SHORT",
                    t.note.empty() ? "" : "  ", t.note.c_str());
    }
    // The heading waits for the first target that is short and has parts, so a run without one
    // prints no empty section.
    bool titled = false;
    for (const Target& t : targets_) {
        if (!t.Short() || t.bound.empty()) {
            continue;
        }
        if (!titled) {
            std::printf(
                "\nwhat bounds the rows still short: the parts of each one's cost, each from a cell of this run "
                "in the round whose ratio is the median (the scaling rows: each cell's median round)\n");
            titled = true;
        }
        std::printf("\n%s  (%.2f of %.2f), %s:\n", t.name.c_str(), t.ratio, t.target, t.boundUnit.c_str());
        for (const BoundPart& part : t.bound) {
            std::printf("  %-74s %10.1f\n", part.label.c_str(), part.value);
        }
    }
    if (!commands_.empty()) {
        std::printf("\ncommand lines the contenders ran (the first of each)\n\n");
        for (const auto& [label, line] : commands_) {
            std::printf("%s:\n  %s\n", label.c_str(), line.c_str());
        }
        std::printf("\n");
    }
    for (const std::string& note : notes_) {
        std::printf("note: %s\n", note.c_str());
    }
}

// `options` must be JSON text itself, as it is parsed and embedded as a value. Text that does not
// parse makes the library throw.
std::string Results::Json(const std::string& options) const
{
    nlohmann::json out;
    out["options"] = nlohmann::json::parse(options);
    out["results"] = nlohmann::json::array();
    for (const auto& [cell, rounds] : cells_) {
        const auto& [workload, variant, contender] = cell;
        const Measurement* m = Median(cell);
        nlohmann::json row = {{"workload", workload},    {"variant", variant},
                              {"contender", contender},  {"mib_per_second", m->MibPerSecond()},
                              {"rounds", rounds.size()}, {"cpu_us_per_request", m->CpuPerRequest()}};
        if (m->HasLatencies()) {
            row["p50_us"] = m->Percentile(0.5);
            row["p99_us"] = m->Percentile(0.99);
        }
        if (m->CountsFaults()) {
            row["faults_per_request"] = m->FaultsPerRequest();
        }
        out["results"].push_back(row);
    }
    out["targets"] = nlohmann::json::array();
    for (const Target& t : targets_) {
        nlohmann::json row = {{"name", t.name}, {"target", t.target}, {"note", t.note}, {"section", t.section}};
        // null keeps a ratio that was not measured apart from a ratio of 0. Likewise, met is null,
        // not false, when there is no measurement or no target to meet.
        row["ratio"] = t.measured ? nlohmann::json(t.ratio) : nlohmann::json(nullptr);
        row["met"] = t.measured && t.target > 0 ? nlohmann::json(t.ratio >= t.target) : nlohmann::json(nullptr);
        out["targets"].push_back(row);
    }
    out["bounds"] = nlohmann::json::array();
    for (const Target& t : targets_) {
        // The same condition as in PrintTable, so both reports explain the same targets.
        if (!t.Short() || t.bound.empty()) {
            continue;
        }
        nlohmann::json parts = nlohmann::json::array();
        for (const BoundPart& part : t.bound) {
            parts.push_back({{"label", part.label}, {"value", part.value}});
        }
        out["bounds"].push_back({{"target", t.name}, {"unit", t.boundUnit}, {"parts", parts}});
    }
    out["notes"] = notes_;
    out["commands"] = commands_;
    return out.dump(1) + "\n";
}

std::string Results::MarkdownTable(const std::string& section) const
{
    std::string out = "| ratio (median over the rounds) | got | target | |\n|---|---|---|---|\n";
    char line[512];
    for (const Target& t : targets_) {
        if (t.section != section) {
            continue;
        }
        char got[16] = "-";
        char wanted[16] = "-";
        if (t.measured) {
            std::snprintf(got, sizeof(got), "%.2f", t.ratio);
        }
        if (t.target > 0) {
            std::snprintf(wanted, sizeof(wanted), "%.2f", t.target);
        }
        // The order of the tests matters: without a measurement no verdict applies, and without a
        // target the ratio is shown but not judged.
        const char* mark = !t.measured ? "not measured" : t.target <= 0 ? "(no target)" : t.Short() ? "SHORT" : "ok";
        std::snprintf(line, sizeof(line), "| %s | %s | %s | %s |\n", t.name.c_str(), got, wanted, mark);
        out += line;
    }
    return out;
}

// Gives one list item for each short target of the section, such as "- **name** (0.80 of 0.90),
// us: read 40.0; decrypt 12.5". It returns an empty string when no target qualifies, so the caller
// can append it as it is.
std::string Results::MarkdownBounds(const std::string& section) const
{
    std::string out;
    char line[512];
    bool titled = false;
    for (const Target& t : targets_) {
        if (t.section != section || !t.Short() || t.bound.empty()) {
            continue;
        }
        if (!titled) {
            out +=
                "What bounds the rows still short: the parts of each one's cost, each from a cell of the same "
                "run in the round whose ratio is the median:\n\n";
            titled = true;
        }
        std::snprintf(line, sizeof(line), "- **%s** (%.2f of %.2f), %s:", t.name.c_str(), t.ratio, t.target,
                      t.boundUnit.c_str());
        out += line;
        for (size_t i = 0; i < t.bound.size(); ++i) {
            std::string label = t.bound[i].label;
            // Leading blanks only indent a part in the printed table. Here the parts run on in one
            // line, so the blanks are removed.
            label.erase(0, label.find_first_not_of(' '));
            std::snprintf(line, sizeof(line), "%s %s %.1f", i == 0 ? "" : ";", label.c_str(), t.bound[i].value);
            out += line;
        }
        out += "\n";
    }
    return out;
}

}  // namespace marovel::bench
