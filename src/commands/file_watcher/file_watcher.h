#pragma once

// Directory watching and file metadata: the page watches workspace folders
// for outside changes of Markdown files, which reach it as "file-changed"
// events, and reads one file's size, time and kind.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command.h"

namespace app_lib::commands::file_watcher {

// The payload of "file-changed".
struct FileChangeEvent {
  std::string path;        // the changed file, absolute, invalid UTF-8 replaced
  std::string event_type;  // "created", "modified" or "deleted"
  std::string timestamp;   // RFC 3339, UTC, "+00:00"
  std::string to_json() const;
};

// One element of list_active_watchers.
struct WatcherStatus {
  std::string path;  // the registry key, as the page gave it
  bool is_active = true;
  uint64_t event_count = 0;
  int64_t uptime_seconds = 0;
  nlohmann::ordered_json to_json() const;
};

struct FileMetadata {
  std::string path;  // as the page sent it
  uint64_t size = 0;
  std::string modified;  // the modification-time text, or "Unknown"
  bool is_file = false;
  bool is_dir = false;
  nlohmann::ordered_json to_json() const;
};

Result<void> watch_directory(const CommandContext& context, const std::string& directory_path);
Result<bool> stop_watching(AppState& state, const std::string& directory_path);
Result<size_t> stop_all_watchers(AppState& state);
Result<std::vector<WatcherStatus>> list_active_watchers(AppState& state);
Result<FileMetadata> get_file_metadata(AppState& state, const std::string& file_path);

// The commands of this module, for the host's command table.
CommandTable command_table();

}  // namespace app_lib::commands::file_watcher
