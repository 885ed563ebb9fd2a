#pragma once

// The module's command lists, one per source file, joined by command_table().

#include "lib/command.h"

namespace app_lib::commands::file_operations::detail {

inline constexpr std::string_view kTarget = "app_lib::commands::file_operations";

CommandTable file_commands();
CommandTable config_commands();

}  // namespace app_lib::commands::file_operations::detail
