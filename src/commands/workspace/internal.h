#pragma once

#include <string_view>

#include "lib/command.h"

namespace app_lib::commands::workspace::detail {

inline constexpr std::string_view kTarget = "app_lib::commands::workspace";

// list_workspace_contents, beside the folder listing it shares with list_workspace_files.
CommandTable listing_commands();

// The configuration commands (config_commands.cpp) and the set-up commands (setup_commands.cpp).
CommandTable config_commands();
CommandTable setup_commands();

// One line on standard output, written in a single call so that commands
// running at the same time do not interleave their lines.
void print_line(std::string_view line);

}  // namespace app_lib::commands::workspace::detail
