/*
 * Drives the watch_directory, stop_watching, stop_all_watchers and list_active_watchers commands
 * through invoke, using a harness whose state has the temporary folder ws as its workspace. The
 * tests check each command's answers, the log lines, and the file-changed events the host
 * receives. A typical test starts watchers, changes files on disk, and then calls wait_for_change
 * with the index after the last match, so each step looks only at later events.
 * detail::live_event_threads counts the watcher threads still running, which lets a test prove
 * that a stop, or the end of the state, lets them finish. TearDown resets the state and waits up
 * to ten seconds for that count to reach zero.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/file_watcher/internal.h"
#include "support/invoke.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watch_support.h"

namespace {

using test::invoke;
using test::is_change;
using test::wait_for_change;
using Level = app_lib::log::Level;
using namespace std::chrono_literals;
namespace detail = app_lib::commands::file_watcher::detail;
// The log target of the watcher module. Lines written by the state itself use app_lib::state
// instead, as the stop_watching checks show.
constexpr const char* kTarget = "app_lib::commands::file_watcher";

// Builds the argument object the watch commands read. The key must be the camelCase directoryPath;
// without it the command answers a missing-key error.
nlohmann::json dir(const std::string& path) { return {{"directoryPath", path}}; }

class WatchCommands : public ::testing::Test {
 protected:
  // A workspace must be set before any watch, because watch_directory otherwise answers "No
  // workspace configured".
  void SetUp() override { ASSERT_TRUE(h.state->set_workspace_path(root)); }
  void TearDown() override {
    // Every watcher goes with the state; no event thread may outlive the test.
    h.state.reset();
    // Ten seconds bounds the wait, so a thread that never ends fails the test instead of hanging
    // it.
    EXPECT_TRUE(detail::wait_for_live_event_threads(0, 10s));
  }
  // The first path an event thread reports: the resolved folder joined with the name.
  std::string at(const std::string& relative) const { return root + "/" + relative; }

  test::LogCapture log;  // first in, last out: event threads write to it until they end
  test::TempDir tmp;
  // Members are built in declaration order, so tmp exists before root asks it for the ws folder.
  std::string root = tmp.mkdir("ws");
  test::Harness h;
};

// Every refusal comes from the path check, before any watcher is made. A missing path and a file
// both fail as not a directory, and a real folder beside ws fails as outside the workspace.
TEST_F(WatchCommands, RefusesWhatIsNotAWorkspaceFolder) {
  tmp.write("ws/file.md", "f");
  tmp.mkdir("elsewhere");
  const struct {
    std::string path, error;
  } cases[] = {
      {root + "/missing", "Security error: Invalid path '" + root + "/missing': Path is not a directory or does not exist"},
      {root + "/file.md", "Security error: Invalid path '" + root + "/file.md': Path is not a directory or does not exist"},
      {tmp / "elsewhere", "Security error: Access denied: path '" + tmp / "elsewhere" + "' is outside workspace '" +
                              root + "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(h.context(), "watch_directory", dir(c.path)), test::err(c.error));
  EXPECT_EQ(invoke(h.context(), "watch_directory"),
            test::err("invalid args `directoryPath` for command `watch_directory`: command watch_directory missing "
                      "required key directoryPath"));
  // A second harness whose state never received a workspace path.
  test::Harness no_workspace;
  EXPECT_EQ(invoke(no_workspace.context(), "watch_directory", dir(root)), test::err("No workspace configured"));
  // An empty list and a thread count of zero show that no refused call left a watcher behind.
  EXPECT_EQ(invoke(h.context(), "list_active_watchers"), test::ok("[]"));
  EXPECT_EQ(detail::live_event_threads(), 0);
}

TEST_F(WatchCommands, CreatingChangingAndDeletingMarkdownReachesThePage) {
  tmp.mkdir("ws/sub");
  // On success watch_directory answers null and logs one line from the state and one from the
  // module.
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  EXPECT_TRUE(log.has(Level::Info, "app_lib::state", "👀 Registered new watcher for: " + root));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "👀 Started watching directory: " + root));
  EXPECT_EQ(detail::live_event_threads(), 1);

  const struct {
    const char* what;
    std::function<void()> act;
    std::string path, type;
  } steps[] = {
      {"create", [&] { std::ofstream(at("note.md")) << "hello"; }, at("note.md"), "created"},
      {"change", [&] { std::ofstream(at("note.md"), std::ios::app) << " again"; }, at("note.md"), "modified"},
      {"delete", [&] { ::unlink(at("note.md").c_str()); }, at("note.md"), "deleted"},
      {"create below", [&] { std::ofstream(at("sub/deep.md")) << "d"; }, at("sub/deep.md"), "created"},
  };
  // from is the index where the next search starts and moves past each match, so an earlier event
  // cannot satisfy a later step. For example, if create matches at 0, change is searched from 1.
  size_t from = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const auto found = wait_for_change(*h.host, from, is_change(step.path, step.type));
    ASSERT_TRUE(found);
    from = *found + 1;
    EXPECT_TRUE(log.has(Level::Info, kTarget, "📝 File change detected: " + step.type + " - " + step.path));
  }
}

TEST_F(WatchCommands, OnlyNamesEndingInLowerCaseMdAreReported) {
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  // Only names ending in lower-case .md count. B.MD, c.Md, d.mD, the bare name md, e.md.bak and
  // f.markdown are all left out.
  for (const char* name : {"a.txt", "B.MD", "c.Md", "d.mD", "md", "e.md.bak", "f.markdown"})
    std::ofstream(at(name)) << "x";
  // A folder is made as well; its name ends in .txt, not .md.
  ASSERT_EQ(::mkdir(at("folder.txt").c_str(), 0777), 0);
  std::ofstream(at("last.md")) << "x";
  const auto found = wait_for_change(*h.host, 0, is_change(at("last.md"), "created"));
  ASSERT_TRUE(found);
  // last.md is written after every other name, so a first match at index 0 shows that none of the
  // earlier writes was reported before it.
  EXPECT_EQ(*found, 0u) << "an earlier, non-Markdown change was reported";
}

TEST_F(WatchCommands, AChangeInANewSubfolderIsSeen) {
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  // Folders made after the watch began are watched too, two levels down.
  ASSERT_EQ(::mkdir(at("new").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(at("new/deeper").c_str(), 0777), 0);
  std::ofstream(at("new/deeper/first.md")) << "1";
  EXPECT_TRUE(wait_for_change(*h.host, 0, is_change(at("new/deeper/first.md"), "created")));
  std::ofstream(at("new/deeper/second.md")) << "2";
  EXPECT_TRUE(wait_for_change(*h.host, 0, is_change(at("new/deeper/second.md"), "created")));
}

TEST_F(WatchCommands, AnAtomicSaveReachesThePageAsOneChange) {
  tmp.write("ws/doc.md", "old");
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  std::ofstream(at(".doc.md.tmp")) << "new";
  ASSERT_EQ(::rename(at(".doc.md.tmp").c_str(), at("doc.md").c_str()), 0);
  std::ofstream(at("after.md")) << "x";
  // The temporary file is not reported, and the rename onto doc.md arrives as one modified change.
  // So after.md, written last, must sit at index 1, with exactly that one event before it.
  const auto last = wait_for_change(*h.host, 0, is_change(at("after.md"), "created"));
  ASSERT_TRUE(last);
  const auto seen = test::changes(*h.host);
  ASSERT_EQ(*last, 1u);
  EXPECT_EQ(seen[0].path, at("doc.md"));
  EXPECT_EQ(seen[0].event_type, "modified");
}

TEST_F(WatchCommands, TwoTextsForOneFolderDeliverTwice) {
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  // root and root with a trailing slash are two texts for one folder. Each gets its own watcher
  // and thread, so one creation is delivered twice.
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root + "/")), test::ok("null"));
  EXPECT_EQ(detail::live_event_threads(), 2);
  std::ofstream(at("twice.md")) << "2";
  const auto first = wait_for_change(*h.host, 0, is_change(at("twice.md"), "created"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(wait_for_change(*h.host, *first + 1, is_change(at("twice.md"), "created")));

  // Stopping one text leaves the other.
  ASSERT_EQ(invoke(h.context(), "stop_watching", dir(root + "/")), test::ok("true"));
  // stop_watching answers at once, but the thread ends later, so the test waits for the count to
  // drop.
  ASSERT_TRUE(detail::wait_for_live_event_threads(1, 10s));
  const size_t before = h.host->events().size();
  std::ofstream(at("once.md")) << "1";
  std::ofstream(at("end.md")) << "e";
  ASSERT_TRUE(wait_for_change(*h.host, before, is_change(at("end.md"), "created")));
  // once.md is counted over every change. With one watcher left it must appear exactly once, and
  // end.md, written after it, marks when the count can be taken.
  int once = 0;
  for (const auto& c : test::changes(*h.host))
    if (c.path == at("once.md") && c.event_type == "created") ++once;
  EXPECT_EQ(once, 1);
}

TEST_F(WatchCommands, WatchingAKnownTextAgainChangesNothing) {
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  ASSERT_EQ(invoke(h.context(), "list_active_watchers"),
            test::ok(R"([{"path":")" + root + R"(","is_active":true,"event_count":0,"uptime_seconds":0}])"));
  // Watching the same text again only logs that it is already watched and starts no second thread.
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(root)), test::ok("null"));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "👀 Already watching directory: " + root));
  EXPECT_EQ(detail::live_event_threads(), 1);
  const auto listed = nlohmann::json::parse(*invoke(h.context(), "list_active_watchers"));
  ASSERT_EQ(listed.size(), 1u);

  // A watched folder that is gone since fails the path check first.
  tmp.mkdir("ws/gone");
  ASSERT_EQ(invoke(h.context(), "watch_directory", dir(at("gone"))), test::ok("null"));
  // gone is watched and then removed. Watching it again fails the path check, so the registered
  // entry never yields an "already watching" answer.
  test::remove_tree(at("gone"));
  EXPECT_EQ(invoke(h.context(), "watch_directory", dir(at("gone"))),
            test::err("Security error: Invalid path '" + at("gone") + "': Path is not a directory or does not exist"));
}

TEST_F(WatchCommands, StopStopAllAndTheStatesEndLeaveNoThread) {
  tmp.mkdir("ws/a");
  tmp.mkdir("ws/b");
  // Stopping an unknown path answers false and warns from both the state and the module.
  EXPECT_EQ(invoke(h.context(), "stop_watching", dir(at("a"))), test::ok("false"));
  EXPECT_TRUE(log.has(Level::Warn, "app_lib::state", "⚠️ No watcher found for: " + at("a")));
  EXPECT_TRUE(log.has(Level::Warn, kTarget, "⚠️ No watcher found for: " + at("a")));
  // Stopping all watchers when there are none answers 0.
  EXPECT_EQ(invoke(h.context(), "stop_all_watchers"), test::ok("0"));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🧹 Stopped 0 watchers"));

  for (const char* name : {"a", "b"}) ASSERT_EQ(invoke(h.context(), "watch_directory", dir(at(name))), test::ok("null"));
  EXPECT_EQ(detail::live_event_threads(), 2);
  EXPECT_EQ(invoke(h.context(), "stop_watching", dir(at("a"))), test::ok("true"));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🛑 Stopped watching: " + at("a")));
  ASSERT_TRUE(detail::wait_for_live_event_threads(1, 10s));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🛑 Watcher event loop ended for: " + at("a")));
  // After a is stopped only b remains, so stop_all_watchers answers 1.
  EXPECT_EQ(invoke(h.context(), "stop_all_watchers"), test::ok("1"));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🧹 Stopped 1 watchers"));
  ASSERT_TRUE(detail::wait_for_live_event_threads(0, 10s));
  EXPECT_EQ(invoke(h.context(), "list_active_watchers"), test::ok("[]"));

  // The end of AppState, as at exit, ends the threads too.
  for (const char* name : {"a", "b"}) ASSERT_EQ(invoke(h.context(), "watch_directory", dir(at(name))), test::ok("null"));
  // Dropping the state while watchers are still registered ends their threads without any stop
  // command.
  h.state.reset();
  ASSERT_TRUE(detail::wait_for_live_event_threads(0, 10s));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🛑 Watcher event loop ended for: " + at("b")));
}

TEST_F(WatchCommands, AStoppedWatcherStillDeliversWhatItHadPassedOn) {
  // HeldHost blocks each emit while it is held, so the test can stop a watcher while its thread is
  // inside emit.
  auto held = std::make_shared<test::HeldHost>();
  const app_lib::CommandContext context{h.state, held};
  held->hold();
  ASSERT_EQ(invoke(context, "watch_directory", dir(root)), test::ok("null"));
  std::ofstream(at("in-flight.md")) << "x";
  // Waits until the event thread has entered emit for the first change.
  ASSERT_TRUE(held->wait_entered(1));
  // The event thread is inside emit; stopping does not wait for it or drop it.
  ASSERT_EQ(invoke(context, "stop_watching", dir(root)), test::ok("true"));
  // The thread is still blocked in emit, so it still counts as live and has not logged its end.
  EXPECT_EQ(detail::live_event_threads(), 1);
  EXPECT_FALSE(log.has(Level::Info, kTarget, "🛑 Watcher event loop ended for: " + root));
  held->release();
  ASSERT_TRUE(detail::wait_for_live_event_threads(0, 10s));
  const auto events = held->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(test::parse_change(events[0].payload).path, at("in-flight.md"));
  // The end-of-loop line is the last log line, so it is written only after the held emit has
  // returned.
  EXPECT_EQ(log.lines().back(), (test::LogLine{Level::Info, kTarget, "🛑 Watcher event loop ended for: " + root}));
}

TEST_F(WatchCommands, APoisonedRegistryIsAnAnswerOfEveryWatchCommand) {
  try {
    (void)h.state->with_watchers([](app_lib::WatcherMap&) { throw std::runtime_error("a task failed"); });
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = test::err("Failed to lock watchers: poisoned lock: another task failed inside");
  // Once the lock is poisoned, each of the four commands answers the same lock error, and no
  // thread is started.
  EXPECT_EQ(invoke(h.context(), "watch_directory", dir(root)), poisoned);
  EXPECT_EQ(invoke(h.context(), "stop_watching", dir(root)), poisoned);
  EXPECT_EQ(invoke(h.context(), "stop_all_watchers"), poisoned);
  EXPECT_EQ(invoke(h.context(), "list_active_watchers"), poisoned);
  EXPECT_EQ(detail::live_event_threads(), 0);
}

}  // namespace
