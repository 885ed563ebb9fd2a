#pragma once

// The walk behind the recursive folder delete.

#include <string>

#include <tl/expected.hpp>

#include "utils/io_error.h"

namespace app_lib::commands::file_operations::detail {

// Why a walk ended without removing its folder.
struct TreeStop {
  // LeftTheWorkspace: a link on the way to the target, which the path check would refuse.
  enum class Why { Failed, LeftTheWorkspace, WorkspaceRoot } why;
  IoError cause;  // for Failed
};

// Removes `folder`, a canonical path below the canonical workspace root `root`,
// and everything in it, never following a link.
tl::expected<void, TreeStop> remove_tree(const std::string& root, const std::string& folder);

}  // namespace app_lib::commands::file_operations::detail
