#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/command.h"

namespace app_lib::commands::workspace {

// The commands of this module, for the host's command table.
CommandTable command_table();

// Workspace configuration, version 2, in "workspace-config.json".
struct WorkspaceConfig {
  std::string workspace_path;
  std::vector<std::string> recent_files;
  std::optional<std::string> last_opened;
  std::string created_at;
  std::string updated_at;

  static Result<WorkspaceConfig> from_json_value(const nlohmann::json& value);
  bool operator==(const WorkspaceConfig&) const = default;
};

// The version-2 file's path, after making sure its folder exists.
Result<std::string> get_config_path();
Result<void> save_workspace_config_v2(const WorkspaceConfig& config);
Result<WorkspaceConfig> load_workspace_config_v2();
Result<bool> is_workspace_configured();

// First-run set-up of a workspace folder.
Result<std::string> get_default_workspace_path();
Result<std::string> get_default_workspace_location();
bool verify_workspace_path(const std::string& path);
Result<std::vector<std::string>> create_default_folders(const std::string& workspace_path);
Result<std::string> create_welcome_document(const std::string& workspace_path);
Result<void> create_directory(const std::string& path);

// The welcome document's text around the workspace path.
std::string welcome_text(std::string_view workspace_path);

}  // namespace app_lib::commands::workspace
