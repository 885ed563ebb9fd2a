// The page's most frequent kind of call: file_exists of a short path inside a
// workspace a few folders deep, run from the command table (arguments parsed,
// path checked, answer serialized, no worker-thread hop). The bare baseline is
// the least the same answer takes: the parse of the same JSON text, the root
// looked at and resolved, the path resolved. A path that does not exist and a
// file_exists of a path outside the workspace are measured beside it.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace {

const app_lib::Command& command(std::string_view name) {
  for (const auto& c : app_lib::command_table())
    if (c.name == name) return c;
  throw std::runtime_error("no command " + std::string(name));
}

// Parse, status and resolution of the root, resolution of the path.
bool bare_exists(const std::string& body, const std::string& root) {
  const auto args = nlohmann::json::parse(body);
  const std::string& path = args["path"].get_ref<const std::string&>();
  struct stat st {};
  char resolved_root[PATH_MAX], resolved[PATH_MAX];
  if (::stat(root.c_str(), &st) != 0 || !::realpath(root.c_str(), resolved_root)) return false;
  return ::realpath(path.c_str(), resolved) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TempFolder tmp;
  const std::string root = tmp.path + "/Documents/Notes";
  ::mkdir((tmp.path + "/Documents").c_str(), 0755);
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/Projects").c_str(), 0755);
  const std::string file = root + "/Projects/plan.md";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));

  auto state = std::make_shared<app_lib::AppState>();
  bench::check(state->set_workspace_path(root).has_value(), "workspace");
  const app_lib::CommandContext context{state, nullptr};
  const app_lib::Command& file_exists = command("file_exists");

  struct Case {
    std::string label, body, answer;
  };
  const std::vector<Case> cases = {
      {"existing file", nlohmann::json{{"path", file}}.dump(), "true"},
      {"missing file", nlohmann::json{{"path", root + "/Projects/none.md"}}.dump(), "false"},
      {"outside file", nlohmann::json{{"path", tmp.path + "/Documents"}}.dump(), "false"},
  };
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark(("bare/" + c.label).c_str(), [&c, &root](benchmark::State& s) {
      for (auto _ : s) benchmark::DoNotOptimize(bare_exists(c.body, root));
    })->UseRealTime();
    benchmark::RegisterBenchmark(("file_exists/" + c.label).c_str(), [&](benchmark::State& s) {
      for (auto _ : s) {
        const auto answer = file_exists.run(app_lib::JsonBody{c.body}, context);
        bench::check(answer && *answer == c.answer, c.label + ": unexpected answer");
      }
    })->UseRealTime();
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& c : cases)
    reporter.print_ratio("file_exists, " + c.label + " / bare", "file_exists/" + c.label, "bare/" + c.label);
  benchmark::Shutdown();
  return 0;
}
