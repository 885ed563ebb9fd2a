#pragma once

// Tree helpers of the import commands, shared by the module's sources.

#include <string>
#include <string_view>
#include <vector>

#include "utils/io_error.h"
#include "utils/result.h"

namespace app_lib::commands::import_export::detail {

inline constexpr std::string_view kTarget = "app_lib::commands::import_export";

// fs::copy_file for a regular source only, checked before the source is
// opened (a FIFO would block the open). A copy of a file onto itself (same
// device and inode at the destination, links not followed there) is skipped
// and succeeds, leaving the file untouched. What earlier copies to `to`
// killed half-way left beside it is removed first.
IoResult<void> copy_regular_file(const std::string& from, const std::string& to);

// Copies the tree at `source` into `dest`, merging into what is there. Links
// in the source are followed; a folder already on the current path (a link
// cycle) or one written by this copy is not entered again. Nothing is written
// through a symbolic link on the destination side: a link standing where a
// folder is to be created refuses the copy, one standing where a file is to
// be copied is replaced by the file.
Result<void> copy_dir_recursive(const std::string& source, const std::string& dest);

// Every file under `folder`, depth first in listing order. Links to folders
// are followed, except into a folder already on the current path (a cycle).
Result<std::vector<std::string>> list_files_recursive(const std::string& folder);

}  // namespace app_lib::commands::import_export::detail
