/*
 * Joins the module command tables into the one table the dispatcher reads, built once on first
 * use.
 */
#include "commands/file_operations/file_operations.h"
#include "commands/file_watcher/file_watcher.h"
#include "commands/import_export/import_export.h"
#include "commands/workspace/workspace.h"
#include "lib/dispatch.h"

namespace app_lib {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable all;
    // Module order is kept; on a shared name, Dispatcher's emplace keeps the earlier entry.
    for (auto part : {commands::workspace::command_table(), commands::file_operations::command_table(),
                      commands::import_export::command_table(), commands::file_watcher::command_table()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

}  // namespace app_lib
