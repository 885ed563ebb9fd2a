/*
 * Tests the inotify-based notifier end to end on real folders: the kinds and changes it reports,
 * and how recursive watching follows folders that are made, moved in, moved out, renamed or
 * recreated. It also covers how an atomic save looks, when access is reported, what destruction
 * releases, and how a queue overflow and the watch, instance and open-file limits are reported. A
 * Recorder collects reports from the notifier's thread under a mutex and lets tests wait for a
 * matching event. settle() writes a sentinel file, so everything done before it is known to be
 * reported. Tests that lower limits run as death tests in child processes, inside a user namespace
 * of their own where needed.
 */
#include "commands/file_watcher/notifier/notifier.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "commands/file_watcher/internal.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace app_lib::commands::file_watcher::notifier {
// Lets gtest print an event in failure messages as its kind and change numbers, a folder mark and
// its paths, instead of raw bytes.
inline void PrintTo(const Event& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", change " << static_cast<int>(e.change)
      << (e.is_directory ? ", folder" : "") << ", " << testing::PrintToString(e.paths) << "}";
}
}  // namespace app_lib::commands::file_watcher::notifier

namespace {

namespace nf = app_lib::commands::file_watcher::notifier;
using nf::Change;
using nf::EventKind;
using app_lib::state::RecursiveMode;
using namespace std::chrono_literals;

// Keeps every report; the notifier calls it from its own thread.
class Recorder {
 public:
  // The handler captures this, so the Recorder must outlive the notifier, and every test declares
  // it first for that reason. After storing a report the handler wakes all waiters, then blocks
  // while held_ is set, keeping the notifier's thread inside the call.
  nf::Handler handler() {
    return [this](nf::Report report) {
      std::unique_lock lock(mutex_);
      reports_.push_back(std::move(report));
      changed_.notify_all();
      // Waiting releases the mutex, so hold(false) and the test's own waits can still take it.
      changed_.wait(lock, [&] { return !held_; });
    };
  }

  // Index of the first event at `from` or later with this kind and first path.
  std::optional<size_t> wait_event(EventKind kind, const std::string& path, size_t from = 0,
                                   std::chrono::milliseconds timeout = 10s) {
    // Events with an empty path list never match.
    return wait([&](const nf::Event& e) { return e.kind == kind && !e.paths.empty() && e.paths[0] == path; }, from,
                timeout);
  }

  // On each wake-up this rescans from `from` and stops at the first matching event, skipping
  // errors. It returns empty on timeout. The indexes count all reports, errors included, so they
  // can be passed back as `from` or as bounds to events().
  std::optional<size_t> wait(const std::function<bool(const nf::Event&)>& match, size_t from = 0,
                             std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<size_t> found;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < reports_.size(); ++i)
        if (const auto* e = std::get_if<nf::Event>(&reports_[i]); e && match(*e)) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }

  // This scans from the first report, so an error recorded earlier is found again at once.
  bool wait_error(nf::ErrorKind kind, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : reports_)
        if (const auto* e = std::get_if<nf::Error>(&r); e && e->kind == kind) return true;
      return false;
    });
  }

  // Events from `from` up to (not including) `to`, with `path` as first path.
  std::vector<nf::Event> events_for(const std::string& path, size_t from = 0, size_t to = SIZE_MAX) const {
    std::lock_guard lock(mutex_);
    std::vector<nf::Event> out;
    // A `to` past the end is clamped, so the SIZE_MAX default means through the last report.
    for (size_t i = from; i < std::min(to, reports_.size()); ++i)
      if (const auto* e = std::get_if<nf::Event>(&reports_[i]); e && !e->paths.empty() && e->paths[0] == path)
        out.push_back(*e);
    return out;
  }

  std::vector<nf::Event> events(size_t from = 0, size_t to = SIZE_MAX) const {
    std::lock_guard lock(mutex_);
    std::vector<nf::Event> out;
    for (size_t i = from; i < std::min(to, reports_.size()); ++i)
      if (const auto* e = std::get_if<nf::Event>(&reports_[i])) out.push_back(*e);
    return out;
  }

  std::vector<nf::Error> errors() const {
    std::lock_guard lock(mutex_);
    std::vector<nf::Error> out;
    for (const auto& r : reports_)
      if (const auto* e = std::get_if<nf::Error>(&r)) out.push_back(*e);
    return out;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

  // While held, the handler keeps the notifier's thread waiting after recording.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    // Notifying after the flag changes lets a handler blocked on held_ re-check it and return.
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nf::Report> reports_;
  bool held_ = false;
};

// The temporary stream is flushed and closed at the end of the statement, so the write is complete
// before the caller's next step.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// Writes a fresh Markdown file and waits for its creation: every change made
// before it has then been reported.
size_t settle(Recorder& r, const std::string& folder) {
  // The counter keeps every sentinel name unique across calls and tests, so a wait never matches
  // an older sentinel.
  static int n = 0;
  const std::string path = folder + "/sentinel-" + std::to_string(++n) + ".md";
  std::ofstream(path) << "s";
  const auto at = r.wait_event(EventKind::Create, path);
  EXPECT_TRUE(at) << "no event for " << path;
  // On timeout the current report count is returned, so callers still get an end bound for their
  // range.
  return at.value_or(r.size());
}

TEST(InotifyNotifier, ReportsChangesBelowTheFolderWithKindsAndAbsolutePaths) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  tmp.mkdir("root/sub/inner");
  tmp.write("root/sub/inner/old.txt", "x");
  Recorder r;
  auto watcher = nf::create(r.handler());
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::Recursive));

  struct Step {
    const char* what;
    std::function<void()> act;
    EventKind kind;
    Change change;
    bool is_directory;
    std::string path;
  } steps[] = {
      {"create a file", [&] { std::ofstream(root + "/a.md") << "a"; }, EventKind::Create, Change::Unspecified, false,
       root + "/a.md"},
      {"write it", [&] { append(root + "/a.md", "more"); }, EventKind::Modify, Change::Content, false, root + "/a.md"},
      {"change its mode", [&] { ::chmod((root + "/a.md").c_str(), 0600); }, EventKind::Modify, Change::Metadata, false,
       root + "/a.md"},
      {"write deep down", [&] { append(root + "/sub/inner/old.txt", "y"); }, EventKind::Modify, Change::Content, false,
       root + "/sub/inner/old.txt"},
      {"remove deep down", [&] { ::unlink((root + "/sub/inner/old.txt").c_str()); }, EventKind::Remove,
       Change::Unspecified, false, root + "/sub/inner/old.txt"},
      {"make a folder", [&] { ::mkdir((root + "/sub/made").c_str(), 0777); }, EventKind::Create, Change::Unspecified,
       true, root + "/sub/made"},
      {"remove the folder", [&] { ::rmdir((root + "/sub/made").c_str()); }, EventKind::Remove, Change::Unspecified,
       true, root + "/sub/made"},
      {"remove the file", [&] { ::unlink((root + "/a.md").c_str()); }, EventKind::Remove, Change::Unspecified, false,
       root + "/a.md"},
  };
  // Each step's event is searched for only after the previous step's match, so the events must
  // appear in this order. Other reports in between, such as the opens and closes around a write,
  // are allowed.
  size_t from = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // A folder made or removed carries the folder mark, an appended write is a content change and
    // chmod is a metadata change.
    const nf::Event expected{step.kind, step.change, step.is_directory, {step.path}};
    const auto at = r.wait([&](const nf::Event& e) { return e == expected; }, from);
    ASSERT_TRUE(at) << "reports so far: " << testing::PrintToString(r.events(from));
    from = *at + 1;
  }
}

TEST(InotifyNotifier, WatchesFoldersThatArriveAndReportsWhatTheyAlreadyHeld) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  tmp.write("outside/tree/kept.md", "k");
  tmp.mkdir("outside/tree/below");
  Recorder r;
  auto watcher = nf::create(r.handler());
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::Recursive));

  // Created faster than any watch can be added on the way down.
  ASSERT_EQ(::mkdir((root + "/new").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root + "/new/deep").c_str(), 0777), 0);
  std::ofstream(root + "/new/deep/early.md") << "e";
  // Both files are reported although their folders appeared before any watch could reach them. The
  // notifier must therefore scan a new folder for what it already holds, and late.md shows the
  // deep folder is watched afterwards.
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/new/deep/early.md"));
  std::ofstream(root + "/new/deep/late.md") << "l";
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/new/deep/late.md"));

  // Moved in from outside the tree, with content.
  ASSERT_EQ(::rename((tmp / "outside/tree").c_str(), (root + "/moved").c_str()), 0);
  // A folder moved in arrives as a modify of its new path with the folder mark. Its file and its
  // subfolder are then each reported as created.
  const auto moved = r.wait_event(EventKind::Modify, root + "/moved");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(r.events(*moved, *moved + 1)[0].is_directory);
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/moved/kept.md"));
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/moved/below"));
  // after.md shows the moved-in subfolder now has a watch of its own.
  std::ofstream(root + "/moved/below/after.md") << "a";
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/moved/below/after.md"));
}

TEST(InotifyNotifier, DropsFoldersThatLeaveAndFollowsRenamesAndRecreation) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  tmp.mkdir("root/away/deeper");
  tmp.mkdir("root/d1");
  tmp.mkdir("outside");
  Recorder r;
  auto watcher = nf::create(r.handler());
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::Recursive));

  // Moving a folder out of the tree reports it as removed, while a rename inside the tree shows up
  // as a modify of the new name.
  ASSERT_EQ(::rename((root + "/away").c_str(), (tmp / "outside/away").c_str()), 0);
  EXPECT_TRUE(r.wait_event(EventKind::Remove, root + "/away"));
  ASSERT_EQ(::rename((root + "/d1").c_str(), (root + "/d2").c_str()), 0);
  EXPECT_TRUE(r.wait_event(EventKind::Modify, root + "/d2"));
  // Writing under the moved-out folder must produce nothing, and no path reported between here and
  // the sentinel may lie outside root.
  const size_t before = r.size();
  std::ofstream(tmp / "outside/away/deeper/gone.md") << "g";
  std::ofstream(root + "/d2/renamed.md") << "r";
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/d2/renamed.md", before));
  const size_t settled = settle(r, root);
  // rfind from position 0 is a prefix test: it answers 0 only when the path starts with root plus
  // a slash.
  for (const auto& e : r.events(before, settled)) EXPECT_EQ(e.paths[0].rfind(root + "/", 0), 0u) << e.paths[0];

  // A folder removed and made again under the same name is watched anew.
  ASSERT_EQ(::unlink((root + "/d2/renamed.md").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/d2").c_str()), 0);
  EXPECT_TRUE(r.wait_event(EventKind::Remove, root + "/d2"));
  ASSERT_EQ(::mkdir((root + "/d2").c_str(), 0777), 0);
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/d2"));
  // Searching only after this point makes sure the match comes from the recreated d2's new watch.
  const size_t again = r.size();
  std::ofstream(root + "/d2/again.md") << "a";
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/d2/again.md", again));

  // The watched folder's own removal is reported too.
  test::remove_tree(root);
  // The root's own removal carries exactly root as its single path, with the folder mark.
  EXPECT_TRUE(r.wait([&](const nf::Event& e) {
    return e.kind == EventKind::Remove && e.paths == std::vector<std::string>{root} && e.is_directory;
  }));
}

TEST(InotifyNotifier, AnAtomicSaveIsOneChangeOfTheSavedFile) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  tmp.write("root/x.md", "old");
  Recorder r;
  auto watcher = nf::create(r.handler());
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::Recursive));

  // This writes a temporary name and then renames it over x.md, the usual way to save atomically.
  std::ofstream(root + "/.x.md.tmp-1") << "new";
  ASSERT_EQ(::rename((root + "/.x.md.tmp-1").c_str(), (root + "/x.md").c_str()), 0);
  const size_t settled = settle(r, root);
  // Up to the sentinel, x.md gets exactly one event, a modify with a name change, and no creation.
  // The temporary file's last event is a removal by name change, caused by the rename.
  EXPECT_EQ(r.events_for(root + "/x.md", 0, settled),
            (std::vector<nf::Event>{{EventKind::Modify, Change::Name, false, {root + "/x.md"}}}));
  const auto temp = r.events_for(root + "/.x.md.tmp-1", 0, settled);
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), (nf::Event{EventKind::Remove, Change::Name, false, {root + "/.x.md.tmp-1"}}));
}

TEST(InotifyNotifier, WatchAnswersTheCauseAndNonRecursiveStaysAtTheTop) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  tmp.mkdir("root/sub");
  tmp.write("file.md", "f");
  Recorder r;
  auto watcher = nf::create(r.handler());
  // A failed watch returns the system's description followed by the error number. A missing path
  // and a plain file are both refused.
  EXPECT_EQ(watcher->watch(tmp / "missing", RecursiveMode::Recursive).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(watcher->watch(tmp / "file.md", RecursiveMode::Recursive).error(), "Not a directory (os error 20)");

  // Non-recursive mode watches only root's own entries, so the file in sub gives no event before
  // the sentinel in root is reported.
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::NonRecursive));
  std::ofstream(root + "/sub/below.md") << "b";
  const size_t settled = settle(r, root);
  EXPECT_TRUE(r.events_for(root + "/sub/below.md", 0, settled).empty());
}

TEST(InotifyNotifier, AccessIsReportedOnlyWhenAskedFor) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  tmp.write("root/read.md", "content");
  Recorder quiet, chatty;
  auto plain = nf::create(quiet.handler());
  // The two notifiers on the same folder differ only in report_access. Reading the file once must
  // give open, read and close access events to the one that asked, and nothing to the other.
  auto with_access = nf::create(chatty.handler(), nf::Config{.report_access = true});
  ASSERT_TRUE(plain->watch(root, RecursiveMode::Recursive));
  ASSERT_TRUE(with_access->watch(root, RecursiveMode::Recursive));

  EXPECT_EQ(test::read_file(root + "/read.md"), "content");
  for (const Change change : {Change::Open, Change::Read, Change::Close})
    EXPECT_TRUE(chatty.wait([&](const nf::Event& e) {
      return e == nf::Event{EventKind::Access, change, false, {root + "/read.md"}};
    })) << static_cast<int>(change);
  const size_t settled = settle(quiet, root);
  EXPECT_TRUE(quiet.events_for(root + "/read.md", 0, settled).empty());
}

TEST(InotifyNotifier, DestructionStopsDeliveryAndReleasesTheHandler) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  Recorder r;
  // After the move, the handler's capture is the only owner of the token, so the weak pointer
  // expires exactly when the notifier destroys its handler.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto record = r.handler();
  auto watcher = nf::create([token = std::move(token), record](nf::Report report) { record(std::move(report)); });
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::Recursive));
  settle(r, root);
  EXPECT_FALSE(alive.expired());
  // Expiry is checked with no wait in between, so destruction must release the handler before
  // reset() returns.
  watcher.reset();
  EXPECT_TRUE(alive.expired());

  // Never set up: the cause comes from watch().
  auto never_started = nf::create(r.handler());
  // Destroying a notifier on which watch() was never called must also complete.
  never_started.reset();
}

TEST(InotifyNotifier, AQueueOverflowIsReportedAndWatchingGoesOn) {
  // 16384 is used when the proc file cannot be read. A very large limit would need too many files
  // to exceed, so the test is skipped.
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit > 200000) GTEST_SKIP() << "inotify queue limit " << queue_limit << " is too large to fill here";
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  Recorder r;
  auto watcher = nf::create(r.handler());
  ASSERT_TRUE(watcher->watch(root, RecursiveMode::Recursive));

  // Hold the notifier's thread inside the handler while the kernel queue fills.
  r.hold(true);
  std::ofstream(root + "/first.md") << "1";
  // Waiting for first.md makes sure the notifier's thread is already blocked in the handler before
  // the burst of files starts.
  ASSERT_TRUE(r.wait_event(EventKind::Create, root + "/first.md"));
  // queue_limit + 1 creations, each giving at least one event, are more than the kernel queue can
  // hold.
  for (int i = 0; i <= queue_limit; ++i) {
    const int fd = ::open((root + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Releasing the handler lets the notifier read the queue again and meet the overflow.
  r.hold(false);
  ASSERT_TRUE(r.wait_error(nf::ErrorKind::QueueOverflow));
  const auto errors = r.errors();
  // The overflow is reported once, as a single error naming the watched root.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "inotify event queue overflowed: some changes were not reported");
  EXPECT_EQ(errors[0].paths, std::vector<std::string>{root});

  // Watching goes on after the overflow: a later creation is still reported.
  const size_t after = r.size();
  std::ofstream(root + "/after.md") << "a";
  EXPECT_TRUE(r.wait_event(EventKind::Create, root + "/after.md", after));
}

// The per-user inotify limits (`limit` names one in /proc/sys/user) can be
// lowered for this process alone inside a user namespace of its own. Answers
// whether that works here.
//
// The probe process is made by clone() straight into a new user namespace, which
// the kernel allows whatever the caller's threads: unshare() would refuse one of
// several threads, and a forked child is not always single-threaded (after a fork
// from a single-threaded process ThreadSanitizer starts a thread of its own in
// the child), so the answer would depend on what earlier tests left running.
bool can_lower_user_limit(const char* limit) {
  // A raw clone with a signal and no new stack continues like fork, returning 0 in the child and
  // the child's pid in the parent.
  const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // Raw system calls only: the copy must not touch locks that other threads held.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, limit, O_WRONLY);
    ::syscall(SYS_exit_group, fd >= 0 && ::syscall(SYS_write, fd, "1", 1) == 1 ? 0 : 2);
  }
  // The answer is true only if the child exited normally with 0, that is, the write to the limit
  // file succeeded. A failed clone gives a negative pid and false.
  int status = 0;
  return pid > 0 && ::waitpid(static_cast<pid_t>(pid), &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

constexpr const char* kWatchLimit = "/proc/sys/user/max_inotify_watches";
constexpr const char* kInstanceLimit = "/proc/sys/user/max_inotify_instances";

// The exercise functions return an exit code, so gtest's ASSERT macros cannot be used in them. A
// distinct code per check, plus the printed condition, tells which check failed in the child.
#define CHECK_OR_EXIT(condition, code)                                 \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition); \
      return code;                                                     \
    }                                                                  \
  } while (0)

// Runs in a process of its own: the limit is the process's user namespace's.
int exercise_watch_limit() {
  // Inside its own user namespace the process may write the per-user limit. A limit of 5 watches
  // is fewer than root plus its ten subfolders need.
  CHECK_OR_EXIT(::unshare(CLONE_NEWUSER) == 0, 10);
  {
    std::ofstream limit(kWatchLimit);
    limit << 5;
  }
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  for (int i = 0; i < 10; ++i) tmp.mkdir("root/d" + std::to_string(i));
  {
    Recorder r;
    auto watcher = nf::create(r.handler());
    // watch() still succeeds with only part of the tree watched. The shortfall is already recorded
    // as one error when watch() returns, since the errors are read with no wait.
    CHECK_OR_EXIT(watcher->watch(root, RecursiveMode::Recursive), 11);
    const auto errors = r.errors();
    CHECK_OR_EXIT(errors.size() == 1 && errors[0].kind == nf::ErrorKind::WatchLimit, 12);
    CHECK_OR_EXIT(errors[0].message.find("inotify watch limit reached (fs.inotify.max_user_watches): No space left "
                                         "on device (os error 28)") != std::string::npos,
                  13);
    // What is watched still reports.
    std::ofstream(root + "/seen.md") << "s";
    CHECK_OR_EXIT(r.wait_event(EventKind::Create, root + "/seen.md"), 14);

    // With every watch taken, a second folder cannot be watched at all, and
    // the command says so and keeps no watcher.
    test::Harness h;
    CHECK_OR_EXIT(h.state->set_workspace_path(root), 15);
    // The first notifier holds every watch this namespace allows, so the command's new watcher
    // gets none.
    const auto answer = test::invoke(h.context(), "watch_directory", {{"directoryPath", root + "/d9"}});
    CHECK_OR_EXIT(!answer && answer.error() ==
                                 "Failed to watch directory: inotify watch limit reached "
                                 "(fs.inotify.max_user_watches): No space left on device (os error 28)",
                  16);
    // After the failure no watcher is listed and no event thread is left running.
    CHECK_OR_EXIT(test::invoke(h.context(), "list_active_watchers") == test::ok("[]"), 17);
    CHECK_OR_EXIT(app_lib::commands::file_watcher::detail::live_event_threads() == 0, 18);
  }
  // The death test matches this text on stderr, together with exit code 0.
  std::fprintf(stderr, "watch limit handled\n");
  return 0;
}

TEST(InotifyNotifierDeathTest, AReachedWatchLimitIsReportedOnceAndWatchingGoesOn) {
  if (!can_lower_user_limit(kWatchLimit)) GTEST_SKIP() << "no user namespace in which to lower the inotify watch limit";
  // The threadsafe style re-runs the test binary for the child instead of forking the current,
  // possibly multi-threaded, process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exercise_watch_limit()), ::testing::ExitedWithCode(0), "watch limit handled");
}

// inotify_init1 answers EMFILE for both the user's limit on instances and the
// process's open-file limit; the text names the one reached. Each case runs in
// a process of its own.
std::string watch_answer(const test::Harness& h, const std::string& folder) {
  // Setting the workspace can fail, and "no workspace" keeps that case apart from the command's
  // own error texts.
  if (!h.state->set_workspace_path(folder)) return "no workspace";
  const auto answer = test::invoke(h.context(), "watch_directory", {{"directoryPath", folder}});
  return answer ? "watched" : answer.error();
}

int exercise_open_file_limit() {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("root");
  // After lowering the limit to 64 descriptors, every free one is taken with /dev/null opens, so
  // creating the notifier finds none left.
  const rlimit few{64, 64};
  CHECK_OR_EXIT(::setrlimit(RLIMIT_NOFILE, &few) == 0, 20);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  Recorder r;
  auto watcher = nf::create(r.handler());
  // The descriptors are freed again after create(), so the failure must come from the instance
  // attempted there and be reported by watch().
  for (const int fd : taken) ::close(fd);
  const auto watched = watcher->watch(root, RecursiveMode::Recursive);
  CHECK_OR_EXIT(!watched && watched.error() ==
                                "inotify instance unavailable (open-file limit): Too many open files (os error 24)",
                21);
  std::fprintf(stderr, "open-file limit named\n");
  return 0;
}

int exercise_instance_limit() {
  CHECK_OR_EXIT(::unshare(CLONE_NEWUSER) == 0, 30);
  {
    std::ofstream limit(kInstanceLimit);
    // A limit of zero makes every inotify instance fail in this namespace while descriptors remain
    // free, so the text must name the instance limit.
    limit << 0;
  }
  test::TempDir tmp;
  // If setting the workspace fails, the answer is "no workspace", which also fails this check.
  CHECK_OR_EXIT(watch_answer(test::Harness(), tmp.mkdir("root")) ==
                    "Failed to watch directory: inotify instance unavailable (fs.inotify.max_user_instances): Too "
                    "many open files (os error 24)",
                31);
  std::fprintf(stderr, "instance limit named\n");
  return 0;
}

TEST(InotifyNotifierDeathTest, NoDescriptorLeftIsNamedAsTheOpenFileLimit) {
#ifdef INKVALE_SANITIZED
  GTEST_SKIP() << "the undefined-behaviour checks read memory through a pipe, which needs descriptors";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exercise_open_file_limit()), ::testing::ExitedWithCode(0), "open-file limit named");
}

TEST(InotifyNotifierDeathTest, NoInstanceLeftIsNamedAsTheUsersInstanceLimit) {
  if (!can_lower_user_limit(kInstanceLimit)) GTEST_SKIP() << "no user namespace in which to lower the instance limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exercise_instance_limit()), ::testing::ExitedWithCode(0), "instance limit named");
}

}  // namespace
