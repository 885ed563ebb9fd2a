// Runs the benchmarks and prints each host measurement as a ratio against the
// bare baseline of the same run.

#include <benchmark/benchmark.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>

#include "bench_support.h"
#include "support/ratio_reporter.h"
#include "utils/fs.h"

namespace bench {

// Makes a unique folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, aborts if that
// fails, and keeps its canonical path with any symlinks resolved.
ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/inkvale-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  path_ = app_lib::fs::canonicalize(pattern).value();
}

// Removes the tree depth-first, so contents go before their folder, without following symlinks and
// with at most 64 descriptors open.
ScratchDir::~ScratchDir() {
  ::nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 64,
      FTW_DEPTH | FTW_PHYS);
}

app_lib::Result<void> SignallingHost::emit(std::string_view, std::string payload) {
  {
    std::lock_guard lock(mutex_);
    payloads_.push_back(std::move(payload));
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  arrived_.notify_all();
  return {};
}

// Returns false when no payload holds `needle` before `timeout`.
bool SignallingHost::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Kept across wakeups, so each payload is scanned once.
  size_t checked = 0;
  const bool found = arrived_.wait_for(lock, timeout, [&] {
    for (; checked < payloads_.size(); ++checked)
      if (payloads_[checked].find(needle) != std::string::npos) return true;
    return false;
  });
  // Drops every payload, found or not, so the next wait only sees what arrives after this one.
  payloads_.clear();
  return found;
}

// Turns the callback-based handle_invoke into a blocking call by waiting on a promise that the
// answer callback fulfils.
app_lib::Answer invoke(const app_lib::CommandContext& context, const std::string& name, const std::string& json_args) {
  auto promise = std::make_shared<std::promise<app_lib::Answer>>();
  auto answer = promise->get_future();
  app_lib::CommandRequest request{name, app_lib::JsonBody{json_args},
                                  [promise](app_lib::Answer a) { promise->set_value(std::move(a)); }};
  // An unknown command fails at once instead of waiting on a future nobody fulfils.
  if (!app_lib::handle_invoke(std::move(request), context)) return tl::unexpected<std::string>("no such command");
  return answer.get();
}

long max_user_watches() {
  long limit = 0;
  // Stays 0 if the file is missing or unreadable.
  std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
  return limit;
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << std::endl;
  // Each ratio looks results up by name, so these strings must match the registered benchmark
  // names.
  reporter.print_ratio("write of a .md file to its file-changed callback", "BM_ChangeLatency_Host",
                       "BM_ChangeLatency_BareInotify");
  reporter.print_ratio("start watching a tree of 10,000 folders", "BM_StartWatching_Host",
                       "BM_StartWatching_BareInotify");
  benchmark::Shutdown();
  return 0;
}
