#include "commands/file_operations/internal.h"

namespace app_lib::commands::file_operations::detail {

CommandTable config_commands() { return {}; }

}  // namespace app_lib::commands::file_operations::detail
