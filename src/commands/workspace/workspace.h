#pragma once

#include "lib/command.h"

namespace app_lib::commands::workspace {

// The commands of this module, for the host's command table.
CommandTable command_table();

}  // namespace app_lib::commands::workspace
