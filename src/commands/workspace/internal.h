#pragma once

#include "lib/command.h"

namespace app_lib::commands::workspace::detail {

inline constexpr std::string_view kTarget = "app_lib::commands::workspace";

// list_workspace_contents, beside the folder listing it shares with list_workspace_files.
CommandTable listing_commands();

}  // namespace app_lib::commands::workspace::detail
