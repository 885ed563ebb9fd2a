#include "commands/workspace/workspace.h"

namespace app_lib::commands::workspace {

CommandTable command_table() { return {}; }

}  // namespace app_lib::commands::workspace
