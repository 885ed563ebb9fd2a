#pragma once

// The one object the host's commands share: the watcher registry and the
// workspace path, each behind a lock of its own; no operation holds both.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/watcher.h"
#include "utils/poison.h"
#include "utils/result.h"

namespace app_lib {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct WatcherEntry {
  std::unique_ptr<state::Watcher> watcher;
  UtcTime created_at;
  uint64_t event_count = 0;
};

struct WatcherStats {
  std::string path;
  uint64_t event_count = 0;
  int64_t uptime_seconds = 0;
  UtcTime created_at;
};

using WatcherMap = std::unordered_map<std::string, WatcherEntry>;

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // Workspace path.
  Result<void> set_workspace_path(std::string path);
  Result<std::string> get_workspace_path();

  // Watcher registry.
  Result<bool> register_watcher(std::string path, std::unique_ptr<state::Watcher> watcher);
  Result<bool> remove_watcher(const std::string& path);
  bool has_watcher(const std::string& path);
  Result<std::vector<std::string>> get_watched_directories();
  Result<size_t> clear_all_watchers();
  Result<std::optional<WatcherStats>> get_watcher_stats(const std::string& path);

  // Runs `fn` on the registry under the watchers lock, for the one caller that
  // starts a registered watcher in place. An exception thrown by `fn` poisons the lock.
  template <class F>
  auto with_watchers(F&& fn) -> Result<decltype(fn(std::declval<WatcherMap&>()))> {
    auto guard = watchers_.lock();
    if (!guard) return fail(watchers_lock_error());
    if constexpr (std::is_void_v<decltype(fn(**guard))>) {
      fn(**guard);
      return {};
    } else {
      return fn(**guard);
    }
  }

 private:
  friend struct AppStateTestPeer;
  static std::string watchers_lock_error();

  PoisonableMutex<WatcherMap> watchers_;
  PoisonableMutex<std::optional<std::string>> workspace_path_;
};

}  // namespace app_lib
