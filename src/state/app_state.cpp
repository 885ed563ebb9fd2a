/*
 * Implements AppState's two locked fields, where each operation takes only the lock of the field
 * it touches. A lock that cannot be taken becomes an error result with that field's text, except
 * in has_watcher, which answers false. Registry entries are keyed by path and record their
 * creation time and an event count starting at 0. Destroying an entry destroys its watcher, so
 * removal, replacement and clearing stop watchers while the lock is held.
 */
#include "state/app_state.h"

#include "utils/log.h"

namespace app_lib {
namespace {

constexpr std::string_view kTarget = "app_lib::state";

// The cast gives the UtcTime type that entries store and that get_watcher_stats subtracts from.
UtcTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

std::string AppState::watchers_lock_error() { return std::string("Failed to lock watchers: ") + kPoisonedLockText; }

AppState::~AppState() {
  // Dropping the entries stops their watchers; a poisoned lock does not keep them alive.
  watchers_.unlocked_value().clear();
  workspace_path_.unlocked_value().reset();
}

Result<void> AppState::set_workspace_path(std::string path) {
  auto guard = workspace_path_.lock();
  if (!guard) return fail("Failed to lock workspace path: " + guard.error());
  // Logged before the move below, while `path` still holds the text.
  log::info(kTarget, "📂 Workspace path set to: {}", path);
  **guard = std::move(path);
  return {};
}

Result<std::string> AppState::get_workspace_path() {
  auto guard = workspace_path_.lock();
  if (!guard) return fail("Failed to lock workspace path: " + guard.error());
  const std::optional<std::string>& stored = **guard;
  if (!stored) return fail("No workspace configured");
  return *stored;
}

// Answers true when an entry for `path` was replaced and false when it is new; registering "/w"
// twice leaves one entry and returns true.
Result<bool> AppState::register_watcher(std::string path, std::unique_ptr<state::Watcher> watcher) {
  auto guard = watchers_.lock();
  if (!guard) return fail(watchers_lock_error());  // `watcher` is dropped on return
  WatcherEntry entry{std::move(watcher), now_utc(), 0};
  // try_emplace default-constructs an entry only when the key is absent, so one lookup both finds
  // an old entry and tells whether it existed.
  auto [it, inserted] = (*guard)->try_emplace(path);
  // Replacing drops the earlier entry here, under the lock, so its watcher has
  // stopped before anyone else sees the registry.
  it->second = std::move(entry);
  if (inserted) {
    log::info(kTarget, "👀 Registered new watcher for: {}", path);
    return false;
  }
  log::info(kTarget, "👀 Replaced watcher for: {}", path);
  return true;
}

Result<bool> AppState::remove_watcher(const std::string& path) {
  auto guard = watchers_.lock();
  if (!guard) return fail(watchers_lock_error());
  auto it = (*guard)->find(path);
  if (it == (*guard)->end()) {
    log::warn(kTarget, "⚠️ No watcher found for: {}", path);
    return false;
  }
  (*guard)->erase(it);
  log::info(kTarget, "🛑 Removed watcher for: {}", path);
  return true;
}

// A lock that cannot be taken reads as no watcher, not as an error.
bool AppState::has_watcher(const std::string& path) {
  auto guard = watchers_.lock();
  return guard && (*guard)->count(path) > 0;
}

Result<std::vector<std::string>> AppState::get_watched_directories() {
  auto guard = watchers_.lock();
  if (!guard) return fail(watchers_lock_error());
  std::vector<std::string> keys;
  keys.reserve((*guard)->size());
  for (const auto& [key, entry] : **guard) keys.push_back(key);
  return keys;
}

Result<size_t> AppState::clear_all_watchers() {
  auto guard = watchers_.lock();
  if (!guard) return fail(watchers_lock_error());
  // Counted first, since clear() destroys every entry and its watcher.
  const size_t n = (*guard)->size();
  (*guard)->clear();
  log::info(kTarget, "🧹 Cleared {} watchers", n);
  return n;
}

Result<std::optional<WatcherStats>> AppState::get_watcher_stats(const std::string& path) {
  auto guard = watchers_.lock();
  if (!guard) return fail(watchers_lock_error());
  auto it = (*guard)->find(path);
  // An unknown path gives an empty optional, not an error.
  if (it == (*guard)->end()) return std::optional<WatcherStats>{};
  // Truncated toward zero: an entry 90.7 seconds old reports 90.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now_utc() - it->second.created_at);
  return std::optional<WatcherStats>(
      WatcherStats{path, it->second.event_count, static_cast<int64_t>(uptime.count()), it->second.created_at});
}

}  // namespace app_lib
