/*
 * Registers the three import and export commands. Each entry gives a command name, the names of
 * its two string arguments, and a lambda that passes those arguments and the context's state to
 * the matching function in import_export.cpp.
 */
#include "commands/import_export/import_export.h"

namespace app_lib::commands::import_export {

CommandTable command_table() {
  // In each entry, the two argument names are listed in the same order as the lambda's two string
  // parameters.
  return {
      make_command<std::string, std::string>("import_markdown_file", {"sourcePath", "destFolder"},
                                             [](const CommandContext& c, std::string source, std::string folder) {
                                               return import_markdown_file(*c.state, source, folder);
                                             }),
      make_command<std::string, std::string>("import_folder", {"sourcePath", "destFolder"},
                                             [](const CommandContext& c, std::string source, std::string folder) {
                                               return import_folder(*c.state, source, folder);
                                             }),
      make_command<std::string, std::string>("export_document", {"documentPath", "destPath"},
                                             [](const CommandContext& c, std::string document, std::string dest) {
                                               return export_document(*c.state, document, dest);
                                             }),
  };
}

}  // namespace app_lib::commands::import_export
