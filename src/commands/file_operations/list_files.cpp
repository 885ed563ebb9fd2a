/*
 * Lists one folder of the workspace as JSON. The requested path and the configured root are both
 * canonicalized, and the listing goes ahead only when the first begins with the second. Its
 * entries are then read, sorted case-insensitively and written out.
 */
#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/internal.h"
#include "utils/fs.h"
#include "utils/listing.h"
#include "utils/log.h"
#include "utils/path_validation.h"

namespace app_lib::commands::file_operations {

Result<RawJson> list_workspace_files(AppState& state, const std::string& workspace_path) {
  auto configured = state.get_workspace_path();
  if (!configured) return fail(configured.error());
  const auto listed = fs::canonicalize(workspace_path);
  if (!listed) return fail("Invalid workspace path");
  const auto root = fs::canonicalize(*configured);
  if (!root) return fail("Invalid configured workspace");
  // A refusal is logged with the caller's own text, not the canonical form.
  if (!utils::path_starts_with(*listed, *root)) {
    log::warn(detail::kTarget, "⚠️ Attempted to list files outside workspace: {}", workspace_path);
    return fail("Access denied: path outside workspace");
  }
  if (!fs::exists(workspace_path)) return fail("Workspace path does not exist");
  // Listed as passed, so the entries' paths begin with the caller's own text.
  auto entries = utils::read_file_entries(workspace_path, utils::UnknownTime::ZeroTime);
  // A failed read passes its own error through unchanged.
  if (!entries) return fail(std::move(entries.error()));
  utils::sort_file_entries(*entries, utils::EntryOrder::CaseInsensitive);
  return RawJson{utils::write_file_entries(std::move(*entries))};
}

}  // namespace app_lib::commands::file_operations
