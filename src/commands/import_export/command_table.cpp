#include "commands/import_export/import_export.h"

namespace app_lib::commands::import_export {

CommandTable command_table() { return {}; }

}  // namespace app_lib::commands::import_export
