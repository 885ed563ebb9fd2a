// delete_directory with recursion (the command on an AppState with the
// workspace set) against `/bin/rm -rf` on the same trees: 1,000 folders of 100
// files, a chain of folders 5,000 deep, and one folder of 10,000 empty ones. Each tree is built afresh and
// untimed before each delete; the host and rm run in turn, a pair at a time,
// the first of each pair alternating, so that both see the same machine.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>

#include "bench_support.h"
#include "commands/file_operations/file_operations.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Makes the folder `name` below the folder open at `parent` and opens it.
int make_folder(int parent, const char* name) {
  bench::check(::mkdirat(parent, name, 0755) == 0, name);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bench::check(fd >= 0, name);
  return fd;
}

void make_wide(const std::string& top, int folders, int files) {
  const int tree = make_folder(AT_FDCWD, top.c_str());
  for (int d = 0; d < folders; ++d) {
    const int folder = make_folder(tree, ("folder-" + std::to_string(d)).c_str());
    for (int f = 0; f < files; ++f) {
      const int fd = ::openat(folder, ("note-" + std::to_string(f) + ".md").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      bench::check(fd >= 0, "note");
      ::close(fd);
    }
    ::close(folder);
  }
  ::close(tree);
}

// By descriptor: the chain's paths are far longer than PATH_MAX.
void make_chain(const std::string& top, int depth) {
  int fd = make_folder(AT_FDCWD, top.c_str());
  for (int level = 0; level < depth; ++level) {
    const int below = make_folder(fd, "d");
    ::close(fd);
    fd = below;
  }
  ::close(fd);
}

void rm_rf(const std::string& path) {
  const char* argv[] = {"/bin/rm", "-rf", path.c_str(), nullptr};
  pid_t child = 0;
  bench::check(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0, "spawn rm");
  int status = 0;
  bench::check(::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "rm -rf");
}

// The two sides of one tree, measured a pair at a time: whichever side asks
// first runs a pair and keeps the other side's time for that side's next ask.
class Pairs {
 public:
  Pairs(std::string path, std::function<void(const std::string&)> build, app_lib::AppState& state)
      : path_(std::move(path)), build_(std::move(build)), state_(state) {}

  double host() { return next(host_times_); }
  double rm() { return next(rm_times_); }

 private:
  double next(std::deque<double>& mine) {
    if (mine.empty()) {
      const bool host_first = pairs_++ % 2 == 0;
      const double first = host_first ? time_host() : time_rm();
      const double second = host_first ? time_rm() : time_host();
      host_times_.push_back(host_first ? first : second);
      rm_times_.push_back(host_first ? second : first);
    }
    const double seconds = mine.front();
    mine.pop_front();
    return seconds;
  }

  double time_host() {
    build_(path_);
    const auto start = Clock::now();
    const auto removed = app_lib::commands::file_operations::delete_directory(state_, path_, true);
    const std::chrono::duration<double> took = Clock::now() - start;
    bench::check(removed.has_value(), removed ? "" : removed.error());
    return took.count();
  }

  double time_rm() {
    build_(path_);
    const auto start = Clock::now();
    rm_rf(path_);
    const std::chrono::duration<double> took = Clock::now() - start;
    bench::check(::access(path_.c_str(), F_OK) != 0, "rm left the tree");
    return took.count();
  }

  std::string path_;
  std::function<void(const std::string&)> build_;
  app_lib::AppState& state_;
  std::deque<double> host_times_, rm_times_;
  int pairs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TempFolder tmp;
  app_lib::AppState state;
  bench::check(state.set_workspace_path(tmp.path).has_value(), "workspace");

  struct Tree {
    std::string label;
    int pairs;
    std::unique_ptr<Pairs> sides;
  };
  std::vector<Tree> trees;
  trees.push_back({"1000 folders x 100 files", 6,
                   std::make_unique<Pairs>(
                       tmp.path + "/wide", [](const std::string& p) { make_wide(p, 1000, 100); }, state)});
  trees.push_back({"10000 empty folders", 10,
                   std::make_unique<Pairs>(
                       tmp.path + "/flat", [](const std::string& p) { make_wide(p, 10000, 0); }, state)});
  trees.push_back({"chain 5000 deep", 30,
                   std::make_unique<Pairs>(
                       tmp.path + "/deep", [](const std::string& p) { make_chain(p, 5000); }, state)});
  for (auto& tree : trees) {
    Pairs* sides = tree.sides.get();
    // The host first, so each of its iterations runs the pair whose rm time the rm side then reports.
    benchmark::RegisterBenchmark(("delete_directory/" + tree.label).c_str(), [sides](benchmark::State& s) {
      for (auto _ : s) s.SetIterationTime(sides->host());
    })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(tree.pairs);
    benchmark::RegisterBenchmark(("rm -rf/" + tree.label).c_str(), [sides](benchmark::State& s) {
      for (auto _ : s) s.SetIterationTime(sides->rm());
    })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(tree.pairs);
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& tree : trees)
    reporter.print_ratio("delete_directory/" + tree.label + " / rm -rf/" + tree.label, "delete_directory/" + tree.label,
                         "rm -rf/" + tree.label);
  benchmark::Shutdown();
  return 0;
}
