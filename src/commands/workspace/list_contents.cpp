#include "commands/workspace/internal.h"

namespace app_lib::commands::workspace::detail {

CommandTable listing_commands() { return {}; }

}  // namespace app_lib::commands::workspace::detail
