/*
 * Builds the module's command table, where each entry binds a command name and its listed
 * parameter names to a lambda that calls the matching watcher or metadata function with the
 * context or its shared state. The two entries that answer structured data turn their results into
 * ordered JSON here and pass any failure through unchanged.
 */
#include "commands/file_watcher/file_watcher.h"

namespace app_lib::commands::file_watcher {
namespace {

// Keeps the statuses in the order given, one JSON object per watcher; an empty list gives an empty
// array.
nlohmann::ordered_json status_list(const std::vector<WatcherStatus>& statuses) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& status : statuses) out.push_back(status.to_json());
  return out;
}

}  // namespace

CommandTable command_table() {
  return {
      make_command<std::string>("watch_directory", {"directoryPath"},
                                [](const CommandContext& c, std::string path) { return watch_directory(c, path); }),
      make_command<std::string>("stop_watching", {"directoryPath"},
                                [](const CommandContext& c, std::string path) { return stop_watching(*c.state, path); }),
      make_command<>("stop_all_watchers", {}, [](const CommandContext& c) { return stop_all_watchers(*c.state); }),
      make_command<>("list_active_watchers", {},
                     [](const CommandContext& c) -> Result<nlohmann::ordered_json> {
                       // A failure is rewrapped with fail so that it matches the lambda's Result
                       // type; only a success is turned into the array.
                       auto statuses = list_active_watchers(*c.state);
                       if (!statuses) return fail(statuses.error());
                       return status_list(*statuses);
                     }),
      make_command<std::string>("get_file_metadata", {"filePath"},
                                [](const CommandContext& c, std::string path) -> Result<nlohmann::ordered_json> {
                                  auto metadata = get_file_metadata(*c.state, path);
                                  if (!metadata) return fail(metadata.error());
                                  return metadata->to_json();
                                }),
  };
}

}  // namespace app_lib::commands::file_watcher
