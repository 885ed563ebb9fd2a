// The workspace configuration against bare baselines in the same process:
// the strict record reader against nlohmann::json::parse of the same text
// (which checks syntax only), and save_workspace_config, which writes a
// temporary file, flushes it and renames it over the old one, against a bare
// open/write/close of the same bytes in place. Ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/file_operations/file_operations.h"
#include "commands/workspace/config_json.h"
#include "support/ratio_reporter.h"

namespace {

namespace config_json = app_lib::commands::workspace::config_json;
namespace fo = app_lib::commands::file_operations;

// Number of recent-file entries in the benchmark record. BM_StrictRecordReader checks that exactly
// this many come back, so a reader that dropped entries would fail the check rather than look
// faster.
constexpr int kRecentFiles = 1000;

// Throws std::runtime_error carrying `what`, so a failed operation is never timed as if it had
// succeeded.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

config_json::Record big_record() {
  config_json::Record r{"/Users/someone/Documents/Inkvale", {}, "/Users/someone/Documents/Inkvale/Quick Notes/Welcome.md",
                        "2024-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z"};
  for (int i = 0; i < kRecentFiles; ++i)
    r.recent_files.push_back("/Users/someone/Documents/Inkvale/Projects/notes-" + std::to_string(i) + ".md");
  return r;
}

// The static is built on first call and then reused, so generating the text stays outside every
// timed loop and both parse benchmarks read identical bytes.
const std::string& file_text() {
  static const std::string text = *config_json::write_file_text(big_record(), config_json::Version::V2);
  return text;
}

// HOME points at a temporary folder for the save benchmarks.
struct TempHome {
  std::string path;
  TempHome() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why a mutable copy of the pattern is
    // passed.
    std::string pattern = "/tmp/inkvale-bench-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
  }
  // nftw removes entries depth-first: FTW_DEPTH visits children before their folder and FTW_PHYS
  // does not follow symlinks. A failed remove returns -1, which stops the walk.
  ~TempHome() {
    ::nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : -1; }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
};

// The function-local static creates the folder on first use and removes it through the destructor
// at program exit.
TempHome& home() {
  static TempHome h;
  return h;
}

void BM_BareJsonParse(benchmark::State& state) {
  const std::string& text = file_text();
  for (auto _ : state) {
    // Passing false disables exceptions, so a syntax error yields a discarded value, which the
    // next line checks.
    auto value = nlohmann::json::parse(text, nullptr, false);
    check(!value.is_discarded(), "parse");
    benchmark::DoNotOptimize(value);
  }
  // Setting bytes lets the table show throughput for both readers over the same text size.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_StrictRecordReader(benchmark::State& state) {
  const std::string& text = file_text();
  for (auto _ : state) {
    auto record = config_json::read_text(text, config_json::Version::V2);
    check(record.has_value() && record->recent_files.size() == kRecentFiles, "read");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_BareInPlaceWrite(benchmark::State& state) {
  const std::string path = home().path + "/bare.json";
  const std::string& text = file_text();
  for (auto _ : state) {
    // O_TRUNC rewrites the same file in place on every iteration. This is the baseline for the
    // temporary-file-and-rename save.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    check(fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), path);
    ::close(fd);
  }
}

void BM_SaveWorkspaceConfig(benchmark::State& state) {
  // Called only for its side effect of setting HOME before the first save.
  home();
  const auto r = big_record();
  // The config is built before the loop so that only the save is timed.
  const fo::WorkspaceConfig config{r.workspace_path, r.recent_files, r.last_opened};
  for (auto _ : state) check(fo::save_workspace_config(config).has_value(), "save");
}

BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictRecordReader)->Unit(benchmark::kMicrosecond);
// Real time is used because file I/O waits outside the CPU, and RatioReporter compares real time
// per iteration.
BENCHMARK(BM_BareInPlaceWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveWorkspaceConfig)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the registered function names, because RatioReporter keys runs by
  // function name. A filtered-out benchmark prints "not measured".
  reporter.print_ratio("strict record reader / nlohmann::json::parse", "BM_StrictRecordReader", "BM_BareJsonParse");
  reporter.print_ratio("save_workspace_config (temporary file, fsync, rename) / bare in-place write",
                       "BM_SaveWorkspaceConfig", "BM_BareInPlaceWrite");
  benchmark::Shutdown();
  return 0;
}
