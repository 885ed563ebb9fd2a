#pragma once

#include <string>

#include "lib/command.h"

namespace app_lib::commands::file_operations {

// The commands of this module, for the host's command table.
CommandTable command_table();

Result<bool> file_exists(AppState& state, const std::string& path);

}  // namespace app_lib::commands::file_operations
