/*
 * Builds the workspace command table by appending the configuration and then the listing commands
 * after the set-up commands, moving each entry into place.
 */
#include "commands/workspace/internal.h"
#include "commands/workspace/workspace.h"

namespace app_lib::commands::workspace {

CommandTable command_table() {
  CommandTable table = detail::setup_commands();
  for (auto& command : detail::config_commands()) table.push_back(std::move(command));
  for (auto& command : detail::listing_commands()) table.push_back(std::move(command));
  return table;
}

}  // namespace app_lib::commands::workspace
