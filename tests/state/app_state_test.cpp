/*
 * Tests AppState's workspace path and watcher registry through its public calls, and checks the
 * log lines each call writes by reading them back from a LogCapture. FakeWatcher raises a shared
 * counter when built and lowers it when destroyed, so a test can see exactly when the registry
 * lets a watcher go. AppStateTestPeer poisons a lock inside the state. After that, each call is
 * expected to answer the same error text.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/poison.h"

namespace app_lib {

namespace {

using test::LogCapture;
using Level = log::Level;
// Log target carried by every AppState line checked below.
constexpr const char* kState = "app_lib::state";

// A watcher that counts how many of its kind are alive.
class FakeWatcher : public state::Watcher {
 public:
  // Counts up on construction and down on destruction; the counter belongs to the test and must
  // outlive every FakeWatcher made from it.
  explicit FakeWatcher(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~FakeWatcher() override { --alive_; }
  // Watching does nothing and always succeeds; the tests only need the object's lifetime.
  Result<void> watch(const std::string&, state::RecursiveMode) override { return {}; }

 private:
  std::atomic<int>& alive_;
};

// Short form of the peer call that poisons the watcher lock.
void poison_watchers(AppState& s) { AppStateTestPeer::poison_watchers(s); }

TEST(WorkspacePath, AbsentUntilSetThenCopiesTheLastValue) {
  LogCapture log;
  AppState s;
  // Before any set, the getter answers an error rather than an empty path.
  EXPECT_EQ(s.get_workspace_path().error(), "No workspace configured");
  ASSERT_TRUE(s.set_workspace_path("/first"));
  // Neither an empty path nor a relative, nonexistent one is rejected; the setter keeps the text
  // as given.
  ASSERT_TRUE(s.set_workspace_path(""));
  ASSERT_TRUE(s.set_workspace_path("relative/not-there"));
  EXPECT_EQ(*s.get_workspace_path(), "relative/not-there");
  // Reading twice gives the same text, so the getter does not move the value out.
  EXPECT_EQ(*s.get_workspace_path(), "relative/not-there");
  EXPECT_TRUE(log.has(Level::Info, kState, "📂 Workspace path set to: /first"));
  // One Info line is written for each set, including the empty one, whose message ends right after
  // the colon and space.
  EXPECT_TRUE(log.has(Level::Info, kState, "📂 Workspace path set to: "));
}

TEST(WorkspacePath, APoisonedLockIsAnAnswer) {
  LogCapture log;
  AppState s;
  ASSERT_TRUE(s.set_workspace_path("/ws"));
  AppStateTestPeer::poison_workspace_path(s);
  const std::string text = "Failed to lock workspace path: poisoned lock: another task failed inside";
  EXPECT_EQ(s.get_workspace_path().error(), text);
  // Under a poisoned lock the setter fails with the same text as the getter.
  EXPECT_EQ(s.set_workspace_path("/other").error(), text);
  EXPECT_EQ(log.lines().size(), 1u);  // only the first set wrote a line
}

TEST(WatcherRegistry, RegistersReplacesRemovesAndClears) {
  LogCapture log;
  std::atomic<int> alive{0};
  AppState s;
  // Register answers whether it replaced an existing entry; false here because the key is new.
  EXPECT_EQ(*s.register_watcher("/ws", std::make_unique<FakeWatcher>(alive)), false);
  // Keys are compared as exact strings: a trailing slash makes a separate entry.
  EXPECT_EQ(*s.register_watcher("/ws/", std::make_unique<FakeWatcher>(alive)), false);
  EXPECT_EQ(alive, 2);
  // Replacing drops the earlier watcher at once.
  EXPECT_EQ(*s.register_watcher("/ws", std::make_unique<FakeWatcher>(alive)), true);
  EXPECT_EQ(alive, 2);
  EXPECT_TRUE(s.has_watcher("/ws"));
  // Lookup is case-sensitive.
  EXPECT_FALSE(s.has_watcher("/WS"));
  auto dirs = *s.get_watched_directories();
  // Sorted so the comparison does not depend on the order in which the registry lists its keys.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/ws", "/ws/"}));

  EXPECT_EQ(*s.remove_watcher("/ws/"), true);
  EXPECT_EQ(alive, 1);
  // Removing a missing key answers false rather than an error, and logs a warning.
  EXPECT_EQ(*s.remove_watcher("/ws/"), false);
  // Clear answers how many watchers it dropped; a second clear on the empty map answers 0.
  EXPECT_EQ(*s.clear_all_watchers(), 1u);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(*s.clear_all_watchers(), 0u);
  EXPECT_TRUE(s.get_watched_directories()->empty());

  const std::vector<std::string> expected{
      "👀 Registered new watcher for: /ws", "👀 Registered new watcher for: /ws/", "👀 Replaced watcher for: /ws",
      "🛑 Removed watcher for: /ws/",       "⚠️ No watcher found for: /ws/",     "🧹 Cleared 1 watchers",
      "🧹 Cleared 0 watchers"};
  EXPECT_EQ(log.messages(), expected);
  // Index 4 is the "No watcher found" message, the only one checked for Warn level.
  EXPECT_EQ(log.lines()[4].level, Level::Warn);
}

TEST(WatcherRegistry, StatsStartAtZero) {
  std::atomic<int> alive{0};
  AppState s;
  // Stats come as a Result holding an optional: no error and an empty optional for an unknown
  // path.
  EXPECT_EQ(*s.get_watcher_stats("/ws"), std::nullopt);
  (void)s.register_watcher("/ws", std::make_unique<FakeWatcher>(alive));
  auto stats = s.get_watcher_stats("/ws");
  // Both layers must hold a value: the lock was taken and the path is known.
  ASSERT_TRUE(stats && *stats);
  EXPECT_EQ((*stats)->path, "/ws");
  EXPECT_EQ((*stats)->event_count, 0u);
  // Read right after registering, so the uptime is still 0.
  EXPECT_EQ((*stats)->uptime_seconds, 0);
}

TEST(WatcherRegistry, APoisonedLockRefusesEveryOperationAndDropsTheNewWatcher) {
  std::atomic<int> alive{0};
  AppState s;
  (void)s.register_watcher("/ws", std::make_unique<FakeWatcher>(alive));
  poison_watchers(s);
  const std::string text = "Failed to lock watchers: poisoned lock: another task failed inside";
  EXPECT_EQ(s.register_watcher("/b", std::make_unique<FakeWatcher>(alive)).error(), text);
  // The rejected watcher is destroyed rather than kept, so only the first one stays alive.
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(s.remove_watcher("/ws").error(), text);
  // has_watcher has no error channel and answers false under a poisoned lock, even for a
  // registered path.
  EXPECT_FALSE(s.has_watcher("/ws"));
  EXPECT_EQ(s.get_watched_directories().error(), text);
  EXPECT_EQ(s.clear_all_watchers().error(), text);
  EXPECT_EQ(s.get_watcher_stats("/ws").error(), text);
  // The callback-based access fails with the same text.
  EXPECT_EQ(s.with_watchers([](WatcherMap&) {}).error(), text);
}

TEST(AppStateDestruction, StopsEveryWatcherEvenWithAPoisonedLock) {
  std::atomic<int> alive{0};
  {
    AppState s;
    (void)s.register_watcher("/a", std::make_unique<FakeWatcher>(alive));
    (void)s.register_watcher("/b", std::make_unique<FakeWatcher>(alive));
    poison_watchers(s);
  }
  // Both watchers were destroyed when s left scope, even though its lock was poisoned.
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace app_lib
