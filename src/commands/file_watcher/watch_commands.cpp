#include "commands/file_watcher/file_watcher.h"
#include "commands/file_watcher/internal.h"
#include "utils/log.h"
#include "utils/path_validation.h"

namespace app_lib::commands::file_watcher {

using detail::kTarget;

nlohmann::ordered_json WatcherStatus::to_json() const {
  nlohmann::ordered_json out;
  out["path"] = path;
  out["is_active"] = is_active;
  out["event_count"] = event_count;
  out["uptime_seconds"] = uptime_seconds;
  return out;
}

// The registry key is the folder text as sent; the resolved path is what is watched.
Result<void> watch_directory(const CommandContext& context, const std::string& directory_path) {
  AppState& state = *context.state;
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = utils::validate_directory_path(directory_path, *root, utils::MustExist::Yes);
  if (!resolved) return fail("Security error: " + resolved.error().text());

  if (state.has_watcher(directory_path)) {
    log::info(kTarget, "👀 Already watching directory: {}", directory_path);
    return {};
  }

  auto [sender, receiver] = make_channel<notifier::Report>();
  // std::function needs a copyable handler; the notifier holds its only copy,
  // so the channel closes when the watcher goes.
  auto handler = [tx = std::make_shared<Sender<notifier::Report>>(std::move(sender))](notifier::Report report) {
    (void)tx->send(std::move(report));  // a failed send: the event thread is already gone
  };
  if (auto registered = state.register_watcher(directory_path, notifier::create(std::move(handler))); !registered)
    return fail(registered.error());

  std::optional<std::string> start_failure;
  auto started = state.with_watchers([&](WatcherMap& watchers) {
    const auto entry = watchers.find(directory_path);
    if (entry == watchers.end()) return;  // stopped meanwhile: nothing to start
    if (auto watching = entry->second.watcher->watch(*resolved, state::RecursiveMode::Recursive); !watching)
      start_failure = std::move(watching.error());
  });
  if (!started) return fail(started.error());
  if (start_failure) {
    (void)state.remove_watcher(directory_path);
    return fail("Failed to watch directory: " + *start_failure);
  }
  log::info(kTarget, "👀 Started watching directory: {}", directory_path);

  if (auto thread = detail::start_event_thread(std::move(receiver), context.host, directory_path); !thread) {
    // A watcher whose events reach no one must not pass for a working one.
    (void)state.remove_watcher(directory_path);
    return fail("Failed to watch directory: could not start the event thread: " + thread.error());
  }
  return {};
}

Result<bool> stop_watching(AppState& state, const std::string& directory_path) {
  auto removed = state.remove_watcher(directory_path);
  if (!removed) return fail(removed.error());
  if (*removed)
    log::info(kTarget, "🛑 Stopped watching: {}", directory_path);
  else
    log::warn(kTarget, "⚠️ No watcher found for: {}", directory_path);
  return *removed;
}

Result<size_t> stop_all_watchers(AppState& state) {
  auto cleared = state.clear_all_watchers();
  if (!cleared) return fail(cleared.error());
  log::info(kTarget, "🧹 Stopped {} watchers", *cleared);
  return *cleared;
}

Result<std::vector<WatcherStatus>> list_active_watchers(AppState& state) {
  auto keys = state.get_watched_directories();
  if (!keys) return fail(keys.error());
  std::vector<WatcherStatus> statuses;
  for (const auto& key : *keys) {
    auto stats = state.get_watcher_stats(key);
    if (!stats || !*stats) continue;  // removed in between
    statuses.push_back(WatcherStatus{(*stats)->path, true, (*stats)->event_count, (*stats)->uptime_seconds});
  }
  return statuses;
}

}  // namespace app_lib::commands::file_watcher
