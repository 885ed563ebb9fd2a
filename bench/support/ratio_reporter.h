#pragma once

// The console reporter every benchmark uses: it keeps each benchmark's real
// time per iteration (the manual time where a benchmark sets one) so that
// main can print the host's cost as a ratio of a bare baseline from the same
// run, after the usual table.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
        seconds_[key(run.run_name)] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }

  // `name` is the benchmark's name with its arguments but without the run
  // settings: "BM_Copy", "BM_Decode/2", or the name given to RegisterBenchmark.
  std::optional<double> seconds(const std::string& name) const {
    const auto found = seconds_.find(name);
    if (found == seconds_.end()) return std::nullopt;
    return found->second;
  }

  // Prints "<label>: <measured / baseline>x"; a pair that did not run (or was
  // filtered out) says so instead of vanishing from the output.
  void print_ratio(const std::string& label, const std::string& measured, const std::string& baseline) const {
    const auto m = seconds(measured), b = seconds(baseline);
    std::ostream& out = GetOutputStream();
    if (!m || !b || *b <= 0) {
      out << label << ": not measured" << std::endl;
      return;
    }
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", *m / *b);
    out << label << ": " << ratio << "x" << std::endl;
  }

 private:
  static std::string key(const benchmark::BenchmarkName& name) {
    return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
  }

  std::map<std::string, double> seconds_;
};

}  // namespace bench
