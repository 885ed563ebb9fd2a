/*
 * Builds this module's command table by appending the file commands, moved one by one, after the
 * configuration commands.
 */
#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/internal.h"

namespace app_lib::commands::file_operations {

CommandTable command_table() {
  CommandTable table = detail::config_commands();
  for (auto& command : detail::file_commands()) table.push_back(std::move(command));
  return table;
}

}  // namespace app_lib::commands::file_operations
