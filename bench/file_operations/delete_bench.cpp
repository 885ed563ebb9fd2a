// delete_directory with recursion (the command on an AppState with the
// workspace set) against `/bin/rm -rf` on the same trees. Each tree is built
// afresh and untimed before each delete; the host and rm run in turn, a pair
// at a time, the first of each pair alternating, so that both see the same
// machine, and both under the same open-file limit: the one the bench starts
// with, and 64.
//
// The trees: 1,000 folders of 100 files, one folder of 10,000 empty ones and a
// chain 5,000 deep in the temporary folder; as root, on an ext4 file system of
// its own (a loop device, as the temporary folder may be a slower disk), one
// folder of 10,000 and of 100,000 notes, of 10,000 and of 200,000 empty
// folders, and a chain 100 deep with 2,000 notes of 200-character names at
// each level; and one folder of 10,000 empty ones on tmpfs and on btrfs.
//
// Then memory: the host's peak above what it held before each delete against
// the whole peak of rm -rf, and what the process holds after deletes of big
// folders on every worker of the command pool at once against before.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>

#include "bench_support.h"
#include "commands/file_operations/file_operations.h"
#include "lib/dispatch.h"
#ifdef INKVALE_BENCH_MOUNTS
#include "support/mounts.h"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kSmallLimit = 64;

// Makes the folder `name` below the folder open at `parent` and opens it.
int make_folder(int parent, const char* name) {
  bench::check(::mkdirat(parent, name, 0755) == 0, name);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bench::check(fd >= 0, name);
  return fd;
}

void make_note(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bench::check(fd >= 0, "note");
  ::close(fd);
}

// `folders` folders of `files` notes each below the new folder `top`.
void make_wide(const std::string& top, int folders, int files) {
  const int tree = make_folder(AT_FDCWD, top.c_str());
  for (int d = 0; d < folders; ++d) {
    const int folder = make_folder(tree, ("folder-" + std::to_string(d)).c_str());
    for (int f = 0; f < files; ++f) make_note(folder, "note-" + std::to_string(f) + ".md");
    ::close(folder);
  }
  ::close(tree);
}

void make_notes(const std::string& top, int files, size_t name_length = 0) {
  const int folder = make_folder(AT_FDCWD, top.c_str());
  for (int f = 0; f < files; ++f) {
    std::string name = "note-" + std::to_string(f);
    if (name.size() < name_length) name.append(name_length - name.size(), 'n');
    make_note(folder, name);
  }
  ::close(folder);
}

// `depth` folders, each inside the last, with `files` notes of names
// `name_length` long in each; by descriptor, as the paths outgrow PATH_MAX.
void make_chain(const std::string& top, int depth, int files = 0, size_t name_length = 0) {
  int fd = make_folder(AT_FDCWD, top.c_str());
  for (int level = 0; level < depth; ++level) {
    for (int f = 0; f < files; ++f) {
      std::string name = "note-" + std::to_string(f) + "-";
      name.append(name_length > name.size() ? name_length - name.size() : 0, 'n');
      make_note(fd, name);
    }
    const int below = make_folder(fd, "d");
    ::close(fd);
    fd = below;
  }
  ::close(fd);
}

// Runs rm -rf on `path`; answers its peak resident memory in bytes.
size_t rm_rf(const std::string& path) {
  const char* argv[] = {"/bin/rm", "-rf", path.c_str(), nullptr};
  pid_t child = 0;
  bench::check(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0, "spawn rm");
  int status = 0;
  rusage usage{};
  bench::check(::wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, "rm -rf");
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// The soft open-file limit for a while, back where it was on leaving; rm
// inherits it.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lowered = before_;
    if (soft != 0) lowered.rlim_cur = std::min(soft, before_.rlim_max);
    bench::check(::setrlimit(RLIMIT_NOFILE, &lowered) == 0, "setrlimit");
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  rlimit before_{};
};

// The process's resident memory now and at its peak since the last reset, in bytes.
size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}
size_t resident() { return status_bytes("VmRSS:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
size_t peak() { return status_bytes("VmHWM:"); }

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One tree in one place under one limit, the two sides measured a pair at a
// time: whichever side asks first runs a pair and keeps the other side's
// time for that side's next ask.
class Pairs {
 public:
  Pairs(std::string path, std::function<void(const std::string&)> build, rlim_t limit)
      : path_(std::move(path)), build_(std::move(build)), limit_(limit) {
    const auto slash = path_.rfind('/');
    bench::check(state_.set_workspace_path(path_.substr(0, slash)).has_value(), "workspace");
  }

  double host() { return next(host_times_); }
  double rm() { return next(rm_times_); }

  // The host's peak above what it held before the delete, and rm's whole peak.
  std::pair<size_t, size_t> peaks() {
    build_(path_);
    const size_t before = resident();
    reset_peak();
    delete_once();
    const size_t host = peak() > before ? peak() - before : 0;
    build_(path_);
    return {host, rm_rf(path_)};
  }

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

  void delete_once() {
    const auto removed = app_lib::commands::file_operations::delete_directory(state_, path_, true);
    bench::check(removed.has_value(), removed ? "" : removed.error());
  }

  double time_host() {
    build_(path_);
    SoftLimit limit(limit_);
    const auto start = Clock::now();
    delete_once();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double time_rm() {
    build_(path_);
    SoftLimit limit(limit_);
    const auto start = Clock::now();
    rm_rf(path_);
    const std::chrono::duration<double> took = Clock::now() - start;
    bench::check(::access(path_.c_str(), F_OK) != 0, "rm left the tree");
    return took.count();
  }

  std::string path_;
  std::function<void(const std::string&)> build_;
  rlim_t limit_;  // 0: the bench's own
  app_lib::AppState state_;
  std::deque<double> host_times_, rm_times_;
  int pairs_ = 0;
};

struct Tree {
  std::string label;
  std::string place;  // a folder the tree is built in
  std::function<void(const std::string&)> build;
  int pairs;
  size_t entries = 0;  // in its one big folder, for the time per entry
};

struct Row {
  std::string name;
  const Tree* tree;
  rlim_t limit;
  std::unique_ptr<Pairs> sides;
};

// What the process holds after `rounds` rounds of deletes of a folder of
// `notes` notes with 200-character names on every worker of the pool at once.
void memory_after_deletes_on_every_worker(const std::string& place, int notes, int rounds) {
  const unsigned workers = app_lib::worker_count();
  auto state = std::make_shared<app_lib::AppState>();
  bench::check(state->set_workspace_path(place).has_value(), "workspace");
  ::malloc_trim(0);
  std::printf("memory after deletes of %u folders of %d notes at once, one on each worker: before %.1f MiB", workers,
              notes, mib(resident()));
  for (int round = 0; round < rounds; ++round) {
    for (unsigned w = 0; w < workers; ++w) make_notes(place + "/folder-" + std::to_string(w), notes, 200);
    std::mutex mutex;
    std::condition_variable done;
    unsigned left = workers;
    for (unsigned w = 0; w < workers; ++w)
      app_lib::spawn([&, w] {
        const auto removed = app_lib::commands::file_operations::delete_directory(
            *state, place + "/folder-" + std::to_string(w), true);
        bench::check(removed.has_value(), removed ? "" : removed.error());
        std::lock_guard lock(mutex);
        if (--left == 0) done.notify_one();
      });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return left == 0; });
    std::printf(", after round %d %.1f MiB", round + 1, mib(resident()));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TempFolder tmp;
  std::vector<Tree> trees = {
      {"1000 folders x 100 files", tmp.path, [](const std::string& p) { make_wide(p, 1000, 100); }, 6},
      {"10000 empty folders", tmp.path, [](const std::string& p) { make_wide(p, 10000, 0); }, 6, 10000},
      {"chain 5000 deep", tmp.path, [](const std::string& p) { make_chain(p, 5000); }, 20},
  };
#ifdef INKVALE_BENCH_MOUNTS
  std::vector<std::unique_ptr<test::Mount>> mounts;
  const auto mounted = [&](const char* what, test::MountResult made) -> std::string {
    if (!made) {
      std::printf("no %s: %s\n", what, made.error().c_str());
      return "";
    }
    mounts.push_back(std::move(*made));
    return mounts.back()->path();
  };
  // Room for 200,000 folders: a block and an inode each.
  if (const auto ext4 = mounted("ext4", test::Mount::ext4(4 << 20)); !ext4.empty()) {
    trees.push_back({"ext4: 10000 notes", ext4, [](const std::string& p) { make_notes(p, 10000); }, 6, 10000});
    trees.push_back({"ext4: 100000 notes", ext4, [](const std::string& p) { make_notes(p, 100000); }, 3, 100000});
    trees.push_back(
        {"ext4: 10000 empty folders", ext4, [](const std::string& p) { make_wide(p, 10000, 0); }, 6, 10000});
    trees.push_back(
        {"ext4: 200000 empty folders", ext4, [](const std::string& p) { make_wide(p, 200000, 0); }, 3, 200000});
    trees.push_back({"ext4: chain 100 deep x 2000 notes of 200 characters", ext4,
                     [](const std::string& p) { make_chain(p, 100, 2000, 200); }, 3});
  }
  if (const auto tmpfs = mounted("tmpfs", test::Mount::tmpfs("")); !tmpfs.empty())
    trees.push_back(
        {"tmpfs: 10000 empty folders", tmpfs, [](const std::string& p) { make_wide(p, 10000, 0); }, 6, 10000});
  if (const auto btrfs = mounted("btrfs", test::Mount::btrfs()); !btrfs.empty())
    trees.push_back(
        {"btrfs: 10000 empty folders", btrfs, [](const std::string& p) { make_wide(p, 10000, 0); }, 6, 10000});
#endif

  std::vector<Row> rows;
  for (const auto& tree : trees)
    for (const rlim_t limit : {rlim_t{0}, kSmallLimit}) {
      const std::string name = tree.label + (limit == 0 ? "" : ", ulimit -n " + std::to_string(limit));
      rows.push_back({name, &tree, limit, std::make_unique<Pairs>(tree.place + "/tree", tree.build, limit)});
    }
  for (auto& row : rows) {
    Pairs* sides = row.sides.get();
    // The host first, so each of its iterations runs the pair whose rm time the rm side then reports.
    benchmark::RegisterBenchmark(("delete_directory/" + row.name).c_str(), [sides](benchmark::State& s) {
      for (auto _ : s) s.SetIterationTime(sides->host());
    })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(row.tree->pairs);
    benchmark::RegisterBenchmark(("rm -rf/" + row.name).c_str(), [sides](benchmark::State& s) {
      for (auto _ : s) s.SetIterationTime(sides->rm());
    })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(row.tree->pairs);
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& row : rows) {
    const std::string host = "delete_directory/" + row.name, rm = "rm -rf/" + row.name;
    reporter.print_ratio(host + " / " + rm, host, rm);
    const auto host_s = reporter.seconds(host), rm_s = reporter.seconds(rm);
    if (row.tree->entries > 0 && host_s && rm_s)
      std::printf("  per entry: delete_directory %.2f us, rm -rf %.2f us\n", *host_s * 1e6 / row.tree->entries,
                  *rm_s * 1e6 / row.tree->entries);
  }
  for (const auto& row : rows)
    if (row.limit == 0 && reporter.seconds("delete_directory/" + row.name)) {
      const auto [host, rm] = row.sides->peaks();
      std::printf("peak memory/%s: delete_directory +%.1f MiB above rest, rm -rf %.1f MiB in all\n", row.name.c_str(),
                  mib(host), mib(rm));
    }
  std::string place = tmp.path;
#ifdef INKVALE_BENCH_MOUNTS
  if (auto tmpfs = test::Mount::tmpfs("")) {
    mounts.push_back(std::move(*tmpfs));
    place = mounts.back()->path();
  }
#endif
  memory_after_deletes_on_every_worker(place, 20000, 3);
  benchmark::Shutdown();
  return 0;
}
