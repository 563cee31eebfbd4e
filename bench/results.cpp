// Medians, ratios and their printing.
#include "bench/results.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace marovel::bench {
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

bool Results::MedianRatio(const Cell& subject, const Cell& reference, double* ratio, double factor) const
{
    auto a = cells_.find(subject);
    auto b = cells_.find(reference);
    if (a == cells_.end() || b == cells_.end()) {
        return false;
    }
    std::vector<double> ratios;
    for (size_t round = 0; round < std::min(a->second.size(), b->second.size()); ++round) {
        double below = b->second[round].MibPerSecond() * factor;
        if (below > 0) {
            ratios.push_back(a->second[round].MibPerSecond() / below);
        }
    }
    if (ratios.empty()) {
        return false;
    }
    std::sort(ratios.begin(), ratios.end());
    *ratio = ratios[ratios.size() / 2];
    return true;
}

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
    target.measured = MedianRatio(target.subject, target.reference, &target.ratio, target.referenceFactor);
    targets_.push_back(std::move(target));
}

void Results::AddComputedTarget(std::string name, double ratio, double wanted, std::string note)
{
    Target target;
    target.name = std::move(name);
    target.ratio = ratio;
    target.target = wanted;
    target.measured = true;
    target.note = std::move(note);
    targets_.push_back(std::move(target));
}

void Results::AddCommand(const std::string& label, const std::vector<std::string>& argv)
{
    if (commands_.count(label) != 0) {
        return;
    }
    std::string line;
    for (const std::string& argument : argv) {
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
        const Measurement* m = Median(cell);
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
        bool met = t.ratio >= t.target;
        std::printf("%-70s %7.2f %7.2f  %s%s%s\n", t.name.c_str(), t.ratio, t.target, met ? "ok" : "SHORT",
                    t.note.empty() ? "" : "  ", t.note.c_str());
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
        nlohmann::json row = {{"name", t.name}, {"target", t.target}, {"note", t.note}};
        row["ratio"] = t.measured ? nlohmann::json(t.ratio) : nlohmann::json(nullptr);
        row["met"] = t.measured && t.target > 0 ? nlohmann::json(t.ratio >= t.target) : nlohmann::json(nullptr);
        out["targets"].push_back(row);
    }
    out["notes"] = notes_;
    out["commands"] = commands_;
    return out.dump(1) + "\n";
}

}  // namespace marovel::bench
