#pragma once

#include <string>

#include "lib/command.h"

namespace app_lib::commands::file_operations {

// The commands of this module, for the host's command table.
CommandTable command_table();

// Workspace configuration (version 1) and the folder picker.

// Files and folders of the workspace.
Result<bool> file_exists(AppState& state, const std::string& path);

}  // namespace app_lib::commands::file_operations
