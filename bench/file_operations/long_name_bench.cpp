// A 100 MB name or path from the page: create_new_file with such a fileName
// and file_exists with such a path, set against the least any command does
// with its arguments, a bare parse of the same JSON text. Time as a ratio of
// that parse; memory as the peak growth of a process that runs the call once,
// in multiples of the input size, beside the same figure for the bare parse.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace {

constexpr size_t kInputBytes = size_t{100} << 20;

// Names as a page might send them: letters, blanks, separators, accents,
// characters the sanitiser replaces and dots.
std::string long_text(std::string_view piece) {
  std::string out;
  out.reserve(kInputBytes + piece.size());
  while (out.size() < kInputBytes) out.append(piece);
  return out;
}

const app_lib::Command& command(std::string_view name) {
  for (const auto& c : app_lib::command_table())
    if (c.name == name) return c;
  throw std::runtime_error(std::string(name));
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  return -1;
}

// The peak resident growth of a child process that runs `work` once, in KiB.
template <class F>
long peak_growth_kib(F work) {
  int pipe_fds[2];
  bench::check(::pipe(pipe_fds) == 0, "pipe");
  const pid_t child = ::fork();
  bench::check(child >= 0, "fork");
  if (child == 0) {
    // Start the high-water mark from here, so only the call's own memory counts.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = status_kib("VmRSS:");
    work();
    const long growth = status_kib("VmHWM:") - base;
    (void)!::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long growth = -1;
  (void)!::read(pipe_fds[0], &growth, sizeof growth);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return growth;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TempFolder tmp;
  auto state = std::make_shared<app_lib::AppState>();
  bench::check(state->set_workspace_path(tmp.path).has_value(), "workspace");
  const app_lib::CommandContext context{state, nullptr};

  struct Case {
    std::string label;
    const app_lib::Command* command;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"create_new_file", &command("create_new_file"),
       nlohmann::json{{"workspacePath", tmp.path}, {"fileName", long_text("Notes: caf\xC3\xA9 / draft.. ")}}.dump()},
      {"file_exists", &command("file_exists"),
       nlohmann::json{{"path", tmp.path + "/" + long_text("notes/./")}}.dump()},
  };

  const auto run = [&](const Case& c) {
    const auto answer = c.command->run(app_lib::JsonBody{c.body}, context);
    bench::check(answer.has_value(), answer ? "" : answer.error());
    if (c.label == "create_new_file") bench::remove_tree(nlohmann::json::parse(*answer).get<std::string>());
  };
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark(("bare parse/" + c.label).c_str(), [&c](benchmark::State& s) {
      for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(c.body));
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark(c.label.c_str(), [&c, &run](benchmark::State& s) {
      for (auto _ : s) run(c);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& c : cases) reporter.print_ratio(c.label + " / bare parse", c.label, "bare parse/" + c.label);

  const double input_kib = static_cast<double>(kInputBytes) / 1024.0;
  for (const auto& c : cases) {
    const long bare = peak_growth_kib([&] { benchmark::DoNotOptimize(nlohmann::json::parse(c.body)); });
    const long host = peak_growth_kib([&] { run(c); });
    std::printf("%s peak memory: %.2fx the input (bare parse: %.2fx)\n", c.label.c_str(), host / input_kib,
                bare / input_kib);
  }
  benchmark::Shutdown();
  return 0;
}
