#pragma once

// Where both versions of the workspace configuration live:
// the home folder, then "Library/Application Support", then "inkvale".

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace app_lib::commands::workspace {

// $HOME when set and not empty; when unset, the user's entry in the password
// database. An empty HOME, or no entry, means there is no home folder.
std::optional<std::string> home_folder();

// The configuration folder, created with its missing parents when `create`.
// Fails with "Failed to get config directory" without a home folder and
// "Failed to create config directory: " + cause when creation fails.
Result<std::string> config_folder(bool create);

inline constexpr std::string_view kConfigFileV1 = "workspace.json";
inline constexpr std::string_view kConfigFileV2 = "workspace-config.json";

}  // namespace app_lib::commands::workspace
