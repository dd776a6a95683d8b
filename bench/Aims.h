// A benchmark judges itself: after its runs it prints one last line per aim,
// "aim <name>: <figure> vs <floor or bound> -> met" (or "missed"). The reporter keeps each run's
// figures (time per iteration, counters) so that main can set a figure beside its floor of the
// same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavmesh::bench {

class AimReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that each aim line of a saved run begins with "aim".
    AimReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.error_occurred == false) {
                runs_[run.benchmark_name()] = run;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The run of that name, or the first whose name goes on after it with "/" (so "Bench/1" finds
    // "Bench/1/iterations:1/manual_time").
    const Run* find(const std::string& name) const {
        if (const auto it = runs_.find(name); it != runs_.end()) {
            return &it->second;
        }
        for (const auto& [runName, run] : runs_) {
            if (runName.size() > name.size() && runName.compare(0, name.size(), name) == 0 &&
                runName[name.size()] == '/') {
                return &run;
            }
        }
        return nullptr;
    }

    // Real time per iteration in nanoseconds of the run of that name (as the console shows it).
    std::optional<double> nanoseconds(const std::string& name) const {
        const Run* run = find(name);
        if (run == nullptr || run->iterations == 0) {
            return std::nullopt;
        }
        return run->real_accumulated_time * 1e9 / double(run->iterations);
    }

    std::optional<double> counter(const std::string& name, const std::string& key) const {
        const Run* run = find(name);
        if (run == nullptr) {
            return std::nullopt;
        }
        const auto c = run->counters.find(key);
        if (c == run->counters.end()) {
            return std::nullopt;
        }
        return double(c->second);
    }

    // The figure as a ratio of time to its floor's, met when at most `bound`.
    void timeRatio(const std::string& aim, const std::string& name, const std::string& floor, double bound) const {
        const auto figure = nanoseconds(name);
        const auto base = nanoseconds(floor);
        if (!figure || !base || *base <= 0) {
            std::printf("aim %s: no figure (%s or %s did not run) -> missed\n", aim.c_str(), name.c_str(),
                        floor.c_str());
            return;
        }
        const double ratio = *figure / *base;
        std::printf("aim %s: %.3fx (%.3g ns) vs %.2fx %s (%.3g ns) -> %s\n", aim.c_str(), ratio, *figure, bound,
                    floor.c_str(), *base, ratio <= bound ? "met" : "missed");
    }

    // The figure against a fixed bound, met when at most `bound`.
    static void atMost(const std::string& aim, std::optional<double> figure, double bound, const char* unit,
                       const char* what) {
        if (!figure) {
            std::printf("aim %s: no figure -> missed\n", aim.c_str());
            return;
        }
        std::printf("aim %s: %.3g%s vs %.3g%s %s -> %s\n", aim.c_str(), *figure, unit, bound, unit, what,
                    *figure <= bound ? "met" : "missed");
    }

    // The figure against a fixed bound, met when at least `bound`.
    static void atLeast(const std::string& aim, std::optional<double> figure, double bound, const char* unit,
                        const char* what) {
        if (!figure) {
            std::printf("aim %s: no figure -> missed\n", aim.c_str());
            return;
        }
        std::printf("aim %s: %.3g%s vs %.3g%s %s -> %s\n", aim.c_str(), *figure, unit, bound, unit, what,
                    *figure >= bound ? "met" : "missed");
    }

private:
    std::map<std::string, Run> runs_;
};

// Runs the benchmarks selected on the command line with the aim reporter.
inline void runWithAims(int argc, char** argv, AimReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

} // namespace tavmesh::bench
