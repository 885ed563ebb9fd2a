/*
 * Renames and deletes folders inside the current workspace. Each path is validated against the
 * workspace root, and the result goes through detail::confirmed with a security prefix before
 * anything on disk changes. Recursive deletion hands the walk to remove_tree and maps each of its
 * stop reasons to a distinct message.
 */
#include <string>

#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/frame.h"
#include "commands/file_operations/internal.h"
#include "commands/file_operations/tree_removal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"

namespace app_lib::commands::file_operations {

Result<void> rename_directory(AppState& state, const std::string& old_path, const std::string& new_path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  // The source must exist as a directory. The destination is only required to lie within the
  // workspace.
  auto from = detail::confirmed(utils::validate_directory_path(old_path, *root, utils::MustExist::Yes),
                                detail::kSecuritySource);
  if (!from) return fail(from.error());
  auto to = detail::confirmed(utils::validate_path_within_workspace(new_path, *root), detail::kSecurityDestination);
  if (!to) return fail(to.error());
  if (auto renamed = detail::rename_path(*from, *to); !renamed)
    return fail(with_cause("Failed to rename directory: ", renamed.error()));
  log::info(detail::kTarget, "✅ Renamed directory: {} → {}", text::quote_path(*from), text::quote_path(*to));
  return {};
}

Result<void> delete_directory(AppState& state, const std::string& path, bool recursive) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto folder =
      detail::confirmed(utils::validate_directory_path(path, *root, utils::MustExist::Yes), detail::kSecurity);
  if (!folder) return fail(folder.error());
  // The root is canonicalized before the equality test, so both sides are compared in resolved
  // form and deleting the root by another spelling is refused.
  const auto canonical_root = fs::canonicalize(*root);
  if (!canonical_root) return fail("Invalid workspace");
  if (*folder == *canonical_root) return fail("Cannot delete the workspace root directory");
  if (recursive) {
    // remove_tree also receives the root and can stop partway if it leaves the workspace or
    // reaches the root. Each reason gets its own message below.
    if (auto removed = detail::remove_tree(*canonical_root, *folder); !removed) {
      switch (removed.error().why) {
        case detail::TreeStop::Why::LeftTheWorkspace:
          return fail(std::string(detail::kSecurity) +
                      utils::ValidationError{utils::ValidationError::Kind::OutsideWorkspace, path, *root}.text());
        case detail::TreeStop::Why::WorkspaceRoot:
          return fail("Cannot delete the workspace root directory");
        case detail::TreeStop::Why::Failed:
          return fail(with_cause("Failed to delete directory recursively: ", removed.error().cause));
      }
    }
    log::info(detail::kTarget, "🗑️ Deleted directory (recursive): {}", text::quote_path(*folder));
  } else {
    // In the non-recursive case only an empty directory can be removed, and a non-empty one fails
    // with the underlying cause.
    if (auto removed = detail::remove_empty_directory(*folder); !removed)
      return fail(with_cause("Failed to delete directory: ", removed.error()));
    log::info(detail::kTarget, "🗑️ Deleted directory: {}", text::quote_path(*folder));
  }
  return {};
}

}  // namespace app_lib::commands::file_operations
