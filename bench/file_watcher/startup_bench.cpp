// Starting to watch a tree of 10,000 folders through watch_directory, against
// a bare recursive inotify_add_watch over the same tree.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/file_watcher/internal.h"

namespace {

using namespace std::chrono_literals;
constexpr int kTop = 100, kBelow = 99;  // 100 + 100 * 99 = 10,000 folders under the root
// The 100 top folders, plus 100 × 99 = 9,900 below them, plus the root, make 10,001 folders. Three
// times that is 30,003 watches.
constexpr long kWatchesNeeded = 3 * (kTop + kTop * kBelow + 1);

// Built once; both benchmarks watch the same tree, removed at exit.
const bench::ScratchDir& tree() {
  // The statics are initialised once, on the first call, so the lambda builds the tree only once.
  // The mkdir results are ignored, which gives t0..t99, each holding s0..s98.
  static const bench::ScratchDir dir;
  static const bool built = [] {
    for (int i = 0; i < kTop; ++i) {
      const std::string top = dir.path() + "/t" + std::to_string(i);
      ::mkdir(top.c_str(), 0777);
      for (int j = 0; j < kBelow; ++j) ::mkdir((top + "/s" + std::to_string(j)).c_str(), 0777);
    }
    return true;
  }();
  (void)built;
  return dir;
}

bool enough_watches(benchmark::State& state) {
  const long limit = bench::max_user_watches();
  // max_user_watches returns 0 when the limit is unknown, so an unknown limit also skips the
  // benchmark. For example, a limit of 8192 is below 30,003, so the benchmark is skipped with that
  // message.
  if (limit >= kWatchesNeeded) return true;
  state.SkipWithError(("fs.inotify.max_user_watches is " + std::to_string(limit) + ", below the " +
                       std::to_string(kWatchesNeeded) + " this benchmark needs")
                          .c_str());
  return false;
}

void BM_StartWatching_Host(benchmark::State& state) {
  if (!enough_watches(state)) return;
  // tree() is called before the loop, so building the tree on first use is never timed.
  const std::string root = tree().path();
  const app_lib::CommandContext context{std::make_shared<app_lib::AppState>(), std::make_shared<bench::SignallingHost>()};
  (void)context.state->set_workspace_path(root);
  const std::string args = R"({"directoryPath":")" + root + R"("})";
  // Only watch_directory is timed. The stop and the wait for event threads to drain are paused, so
  // each iteration starts with no watch in place.
  for (auto _ : state) {
    if (!bench::invoke(context, "watch_directory", args)) {
      state.SkipWithError("watch_directory failed");
      break;
    }
    state.PauseTiming();
    (void)bench::invoke(context, "stop_watching", args);
    app_lib::commands::file_watcher::detail::wait_for_live_event_threads(0, 10s);
    state.ResumeTiming();
  }
}

// The walk is depth-first, and each folder is watched before its children are listed. Any failed
// add, for example at the watch limit, aborts the run.
void add_tree(int fd, const std::string& dir, uint32_t mask) {
  if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) std::abort();
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return;
  std::vector<std::string> children;
  // Entries whose d_type is not DT_DIR, including DT_UNKNOWN, are not descended into.
  while (const dirent* entry = ::readdir(stream))
    if (entry->d_type == DT_DIR && std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
      children.push_back(dir + "/" + entry->d_name);
  ::closedir(stream);
  // The stream is closed before the recursion, so at most one directory stream is open at a time,
  // however deep the tree goes.
  for (const auto& child : children) add_tree(fd, child, mask);
}

void BM_StartWatching_BareInotify(benchmark::State& state) {
  if (!enough_watches(state)) return;
  const std::string root = tree().path();
  // IN_ONLYDIR makes inotify_add_watch fail on anything but a directory.
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (auto _ : state) {
    // Each iteration uses a fresh inotify descriptor. Closing it drops all of its watches
    // together, and that close is paused.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    add_tree(fd, root, mask);
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StartWatching_Host)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartWatching_BareInotify)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
