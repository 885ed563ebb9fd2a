#pragma once

#include "lib/command.h"

namespace app_lib::commands::import_export {

// The commands of this module, for the host's command table.
CommandTable command_table();

}  // namespace app_lib::commands::import_export
