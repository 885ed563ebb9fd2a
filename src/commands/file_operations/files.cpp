#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/internal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/path_validation.h"

namespace app_lib::commands::file_operations {

Result<bool> file_exists(AppState& state, const std::string& path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = utils::validate_path_within_workspace(path, *root);
  if (!resolved) {
    log::warn(detail::kTarget, "⚠️ file_exists called with path outside workspace: {}", path);
    return false;
  }
  return fs::exists(*resolved);
}

namespace detail {

CommandTable file_commands() {
  return {
      make_command<std::string>("file_exists", {"path"},
                                [](const CommandContext& c, std::string path) { return file_exists(*c.state, path); }),
  };
}

}  // namespace detail
}  // namespace app_lib::commands::file_operations
