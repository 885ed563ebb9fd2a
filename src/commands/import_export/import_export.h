#pragma once

#include <string>
#include <vector>

#include "lib/command.h"

namespace app_lib::commands::import_export {

// The commands of this module, for the host's command table.
CommandTable command_table();

// Copies one file from anywhere into a workspace folder under a safe name
// ending in ".md"; answers the new file's path.
Result<std::string> import_markdown_file(AppState& state, const std::string& source_path,
                                         const std::string& dest_folder);

// Copies a folder tree from anywhere into a workspace folder; answers every
// file path under the copy.
Result<std::vector<std::string>> import_folder(AppState& state, const std::string& source_path,
                                               const std::string& dest_folder);

// Copies one workspace document to any destination path.
Result<void> export_document(AppState& state, const std::string& document_path, const std::string& dest_path);

}  // namespace app_lib::commands::import_export
