// Collects the results of a benchmark run so that a program can print each
// figure against its baseline measured in the same run.
#ifndef TOLVANE_BENCH_BENCH_REPORT_H
#define TOLVANE_BENCH_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // Repetitions give a median aggregate: prefer it, else the run.
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    ns_per_iteration[name] = run.GetAdjustedRealTime();
                }
            } else if (ns_per_iteration.count(name) == 0 || run.repetitions <= 1) {
                ns_per_iteration[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The figure of the first benchmark whose name begins with `prefix`; 0 if none.
    double Find(const std::string &prefix) const
    {
        for (const auto &entry : ns_per_iteration) {
            if (entry.first.compare(0, prefix.size(), prefix) == 0) {
                return entry.second;
            }
        }
        return 0.0;
    }

    std::map<std::string, double> ns_per_iteration;
};

#endif
