#include "commands/file_watcher/file_watcher.h"

namespace app_lib::commands::file_watcher {

CommandTable command_table() { return {}; }

}  // namespace app_lib::commands::file_watcher
