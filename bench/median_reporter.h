// The benchmarks' console reporter, which also keeps the median (or the only)
// real and CPU time of every benchmark, under its name and its arguments
// ("Name" or "Name/args"), for the ratios a program prints after its runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace dvb {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    MedianReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!median && !single) continue;
            const auto &n = r.run_name;
            const std::string name = n.function_name + (n.args.empty() ? "" : "/" + n.args);
            real[name] = r.GetAdjustedRealTime();
            cpu[name] = r.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> real, cpu;
};

}  // namespace dvb
