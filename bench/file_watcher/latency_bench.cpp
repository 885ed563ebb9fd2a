// From the write of a new ".md" file to the host's "file-changed" callback,
// against a bare inotify read of the same kind of write.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/file_watcher/internal.h"

namespace {

using namespace std::chrono_literals;
// Each iteration writes a new file, so 2000 iterations create f0.md through f1999.md in the one
// scratch folder, and each write is timed against its own event.
constexpr int kWrites = 2000;

void write_file(const std::string& path) {
  // Any failure to open or to write all 5 bytes aborts the whole run, because the iteration would
  // otherwise wait for an event of a write that never happened.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "note\n", 5) != 5) std::abort();
  ::close(fd);
}

void BM_ChangeLatency_Host(benchmark::State& state) {
  bench::ScratchDir dir;
  auto host = std::make_shared<bench::SignallingHost>();
  // The workspace is set to the scratch folder before the watch starts, so the folder being
  // watched is the workspace itself.
  const app_lib::CommandContext context{std::make_shared<app_lib::AppState>(), host};
  (void)context.state->set_workspace_path(dir.path());
  const std::string args = R"({"directoryPath":")" + dir.path() + R"("})";
  if (!bench::invoke(context, "watch_directory", args)) {
    state.SkipWithError("watch_directory failed");
    return;
  }
  int i = 0;
  // The timed span is the write plus the wait for the host's payload naming this file. For
  // example, i = 0 gives "/f0.md" and the needle "path":"<dir>/f0.md".
  for (auto _ : state) {
    const std::string name = "/f" + std::to_string(i++) + ".md";
    write_file(dir.path() + name);
    // The 10 s limit turns a lost event into a skipped benchmark rather than a hang.
    if (!host->wait_for("\"path\":\"" + dir.path() + name + "\"", 10s)) {
      state.SkipWithError("no file-changed event");
      break;
    }
  }
  (void)bench::invoke(context, "stop_all_watchers", "{}");
  // This waits, for up to 10 s, until no event thread is live, so that ScratchDir's destructor
  // removes the folder only after the watcher's threads are gone.
  app_lib::commands::file_watcher::detail::wait_for_live_event_threads(0, 10s);
}

void BM_ChangeLatency_BareInotify(benchmark::State& state) {
  bench::ScratchDir dir;
  // The descriptor is blocking, so each read below waits until at least one event is queued.
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                                                   IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    state.SkipWithError("inotify set-up failed");
    return;
  }
  std::vector<char> buffer(64 * 1024);
  int i = 0;
  for (auto _ : state) {
    const std::string name = "f" + std::to_string(i++) + ".md";
    write_file(dir.path() + "/" + name);
    // A single write raises several events for the same name. Events left over from earlier files
    // name other files and are skipped, and the loop ends at the first event that names this file.
    for (bool seen = false; !seen;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) std::abort();
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && name == event->name) seen = true;
        // Records vary in length: each is the header followed by len bytes of padded name, so
        // adding both gives the offset of the next record in the buffer.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  ::close(fd);
}

// Real time is measured because the wait is mostly blocked time, which CPU time would miss. Both
// benchmarks run the same fixed 2000 writes.
BENCHMARK(BM_ChangeLatency_Host)->Iterations(kWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChangeLatency_BareInotify)->Iterations(kWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
