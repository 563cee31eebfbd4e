// gnuplot's clustered histogram of the throughput ratios.
#include "bench/chart.h"

#include <filesystem>
#include <fstream>

#include "bench/processes.h"

namespace marovel::bench {

bool DrawChart(const Results& results, const std::vector<ChartBar>& bars, const std::string& title,
               const std::string& png, std::string* why)
{
    if (!OnPath("gnuplot")) {
        *why = "gnuplot is not installed";
        return false;
    }
    std::string data = png + ".dat";
    std::string script = png + ".gnuplot";
    {
        std::ofstream out(data);
        out << "# workload stack raw floor qemu (throughput / qemu's)\n";
        for (const ChartBar& bar : bars) {
            const Measurement* stack = results.Median(bar.stack);
            const Measurement* qemu = results.Median(bar.qemu);
            if (stack == nullptr || qemu == nullptr || qemu->MibPerSecond() <= 0) {
                continue;
            }
            out << '"' << bar.label << "\" " << stack->MibPerSecond() / qemu->MibPerSecond();
            for (const std::optional<Cell>& other : {bar.raw, bar.floor}) {
                const Measurement* m = other ? results.Median(*other) : nullptr;
                out << ' ';
                if (m != nullptr) {
                    out << m->MibPerSecond() / qemu->MibPerSecond();
                } else {
                    out << '?';
                }
            }
            out << " 1\n";
        }
    }
    {
        std::ofstream out(script);
        out << "set terminal pngcairo size 1400,600 noenhanced\n"
            << "set output '" << png << "'\n"
            << "set title '" << title << "'\n"
            << "set ylabel 'throughput / qemu'\n"
            << "set style data histograms\n"
            << "set style histogram clustered gap 1\n"
            << "set style fill solid 0.8 border -1\n"
            << "set boxwidth 0.9\n"
            << "set logscale y 2\n"
            << "set yrange [0.03:*]\n"
            << "set grid ytics\n"
            << "set key tmargin horizontal\n"
            << "set xtics rotate by -35 left\n"
            << "set datafile missing '?'\n"
            << "plot '" << data << "' using 2:xtic(1) title 'Marovel' lc rgb '#1f77b4', "
            << "'' using 3 title 'raw I/O' lc rgb '#999999', '' using 4 title 'NBD floor (nbdkit memory)' lc rgb "
               "'#2ca02c', '' using 5 title 'qemu' lc rgb '#d62728'\n";
    }
    try {
        RunProgram({"gnuplot", script});
    } catch (const std::exception& error) {
        // gnuplot makes its output before it plots: an empty file it left
        // must not pass for a chart.
        std::error_code ignored;
        std::filesystem::remove(png, ignored);
        *why = error.what();
        return false;
    }
    return true;
}

}  // namespace marovel::bench
