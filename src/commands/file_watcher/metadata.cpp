/*
 * Answers get_file_metadata by checking the path against the workspace root and then reading its
 * status with links followed. It returns the size, the modification text, and the file and
 * directory flags, together with the path exactly as the caller sent it.
 */
#include <sys/stat.h>

#include "commands/file_watcher/file_watcher.h"
#include "utils/fs.h"
#include "utils/path_validation.h"

namespace app_lib::commands::file_watcher {

nlohmann::ordered_json FileMetadata::to_json() const {
  nlohmann::ordered_json out;
  out["path"] = path;
  out["size"] = size;
  out["modified"] = modified;
  out["is_file"] = is_file;
  out["is_dir"] = is_dir;
  return out;
}

Result<FileMetadata> get_file_metadata(AppState& state, const std::string& file_path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = utils::validate_path_within_workspace(file_path, *root);
  if (!resolved) return fail("Security error: " + resolved.error().text());
  // Existence is tested before status, so a missing file gets its own message naming the
  // unresolved path.
  if (!fs::exists(*resolved)) return fail("File does not exist: " + file_path);
  auto st = fs::status(*resolved, fs::Follow::Links);
  if (!st) return fail(with_cause("Failed to read metadata: ", st.error()));
  return FileMetadata{file_path, static_cast<uint64_t>(st->st_size), fs::modification_time_text(*st).value_or("Unknown"),
                      S_ISREG(st->st_mode), S_ISDIR(st->st_mode)};
}

}  // namespace app_lib::commands::file_watcher
