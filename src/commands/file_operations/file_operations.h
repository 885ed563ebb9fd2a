#pragma once

#include <string>

#include "lib/command.h"

namespace app_lib::commands::file_operations {

// The commands of this module, for the host's command table.
CommandTable command_table();

// Workspace configuration (version 1) and the folder picker.
struct WorkspaceConfig {
  std::string workspace_path;
  std::vector<std::string> recent_files;
  std::optional<std::string> last_opened;

  static Result<WorkspaceConfig> from_json_value(const nlohmann::json& value);
  bool operator==(const WorkspaceConfig&) const = default;
};
Result<void> save_workspace_config(const WorkspaceConfig& config);
// Nothing when "workspace.json" is not there.
Result<std::optional<WorkspaceConfig>> load_workspace_config();
// Asks the user for a folder through the host's picker and makes it the workspace.
Result<std::string> select_workspace_folder(AppState& state, Host& host);

// Files and folders of the workspace.
Result<bool> file_exists(AppState& state, const std::string& path);
Result<RawJson> list_workspace_files(AppState& state, const std::string& workspace_path);
Result<void> save_document_to_file(AppState& state, const std::string& file_path, const std::string& content);
Result<std::string> load_document_from_file(AppState& state, const std::string& file_path);
Result<std::string> create_new_file(AppState& state, const std::string& workspace_path, const std::string& file_name);
Result<void> delete_file(AppState& state, const std::string& file_path);
Result<void> rename_file(AppState& state, const std::string& old_path, const std::string& new_path);
Result<void> rename_directory(AppState& state, const std::string& old_path, const std::string& new_path);
Result<void> delete_directory(AppState& state, const std::string& path, bool recursive);
Result<void> copy_file(AppState& state, const std::string& source_path, const std::string& dest_path);
Result<void> move_file(AppState& state, const std::string& source_path, const std::string& dest_path);

}  // namespace app_lib::commands::file_operations
