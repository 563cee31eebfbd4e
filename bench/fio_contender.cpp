// fio runs and their JSON reports.
#include "bench/fio_contender.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "bench/processes.h"

namespace marovel::bench {

// The result is an argument list with the program's name first, which RunFio hands to RunProgram.
// `direct` has no effect on an nbd target.
std::vector<std::string> FioCommand(const FioJob& job, const std::string& target, bool direct,
                                    const std::string& output)
{
    // A time-based job starts over on its span when it finishes early, so the run lasts `seconds`
    // whatever the speed; randrepeat gives repeated runs the same random offsets, which keeps them
    // comparable.
    std::vector<std::string> command = {"fio",
                                        "--name=" + job.name,
                                        "--rw=" + job.rw,
                                        "--bs=" + std::to_string(job.block),
                                        "--iodepth=" + std::to_string(job.depth),
                                        "--size=" + std::to_string(job.span),
                                        "--time_based",
                                        "--runtime=" + std::to_string(job.seconds),
                                        "--randrepeat=1",
                                        "--output-format=json",
                                        "--output=" + output};
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (target.rfind("nbd", 0) == 0) {
        command.insert(command.end(), {"--ioengine=nbd", "--uri=" + target});
    } else {
        command.insert(command.end(),
                       {"--ioengine=libaio", "--filename=" + target, std::string("--direct=") + (direct ? "1" : "0")});
    }
    return command;
}

// The report's path depends on the folder and job name alone, so runs of one job against different
// targets share it and must not overlap.
Measurement RunFio(const FioJob& job, const std::string& target, bool direct, const std::string& folder, int otherPid)
{
    std::string output = folder + "/" + job.name + ".fio.json";
    // The two samples enclose the whole program, so the CPU figure includes fio's start and exit,
    // while the seconds below cover only the job.
    Usage before = UsageNow(otherPid, true);
    RunProgram(FioCommand(job, target, direct, output));
    Usage after = UsageNow(otherPid, true);
    nlohmann::json report;
    try {
        std::ifstream in(output);
        // A report that is absent or empty also fails here, as a parse error; a missing key
        // further down throws the JSON library's own exception instead.
        report = nlohmann::json::parse(in);
    } catch (const std::exception& error) {
        throw std::runtime_error("fio's report " + output + " does not parse: " + error.what());
    }
    const nlohmann::json& run = report.at("jobs").at(0);
    // fio reports each direction separately: "randwrite" takes the write side, "randread" and
    // "read" the read side.
    const nlohmann::json& side = run.at(job.rw.find("write") != std::string::npos ? "write" : "read");
    const nlohmann::json& percentiles = side.at("clat_ns").at("percentile");
    Measurement m;
    // fio gives the runtime in milliseconds: 3000 becomes 3.0 seconds.
    double seconds = run.at("job_runtime").get<double>() / 1000.0;
    m.SetWhole(side.at("io_bytes").get<uint64_t>(), side.at("total_ios").get<uint64_t>(), seconds,
               after.cpuSeconds - before.cpuSeconds);
    // The keys must match fio's six-decimal text exactly; 85000 ns becomes 85 microseconds.
    m.SetPercentiles(percentiles.at("50.000000").get<double>() / 1000.0,
                     percentiles.at("99.000000").get<double>() / 1000.0);
    return m;
}

}  // namespace marovel::bench
