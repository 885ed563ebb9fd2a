#pragma once

// What the file_operations benchmarks share: a temporary folder, a command
// run straight from the host's command table (arguments parsed, answer
// serialized, no worker-thread hop), and a reporter that prints each
// command's time as a ratio of its bare baseline from the same run.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/dispatch.h"

namespace bench {

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline void remove_tree(const std::string& path) {
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : -1; },
      64, FTW_DEPTH | FTW_PHYS);
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = "/tmp/inkvale-bench-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    char* real = ::realpath(pattern.c_str(), nullptr);
    path = real;
    ::free(real);
  }
  ~TempFolder() { remove_tree(path); }
};

// One host command with a workspace configured at `root`.
class CommandRunner {
 public:
  CommandRunner(std::string_view name, const std::string& root) : state_(std::make_shared<app_lib::AppState>()) {
    check(state_->set_workspace_path(root).has_value(), "workspace");
    for (const auto& c : app_lib::command_table())
      if (c.name == name) command_ = &c;
    check(command_ != nullptr, std::string(name));
  }
  // `arguments` is the JSON text the page would send.
  std::string run(const std::string& arguments) const {
    auto answer = command_->run(app_lib::JsonBody{arguments}, {state_, nullptr});
    check(answer.has_value(), answer ? "" : answer.error());
    return std::move(*answer);
  }

 private:
  std::shared_ptr<app_lib::AppState> state_;
  const app_lib::Command* command_ = nullptr;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration)
        seconds_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& command, const std::string& baseline) const {
    const auto c = seconds_.find(command), b = seconds_.find(baseline);
    if (c == seconds_.end() || b == seconds_.end()) return;
    std::printf("%-60s / %-32s = %6.2fx\n", command.c_str(), baseline.c_str(), c->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace bench
