/*
 * Renames, copies and moves files inside the workspace. Each command first runs confirm_both,
 * which checks the source and then the destination against the configured root and prefixes a
 * refusal with the side that failed. The command then requires the source to exist and acts on the
 * confirmed paths, not the caller's text. Rename and move share rename_path, which refuses a path
 * holding a NUL byte; copy skips the copy when both names are one regular file.
 */
#include <sys/stat.h>

#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/frame.h"
#include "commands/file_operations/internal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"

namespace app_lib::commands::file_operations {
namespace {

// The two paths as the workspace check returned them, which every later step uses.
struct Paths {
  std::string source, destination;
};

// Both paths inside the workspace, the destination checked only once the source passed.
Result<Paths> confirm_both(AppState& state, const std::string& source, const std::string& destination) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto from = detail::confirmed(utils::validate_path_within_workspace(source, *root), detail::kSecuritySource);
  if (!from) return fail(from.error());
  auto to = detail::confirmed(utils::validate_path_within_workspace(destination, *root), detail::kSecurityDestination);
  if (!to) return fail(to.error());
  return Paths{std::move(*from), std::move(*to)};
}

// True only when both paths stat and the first is a regular file with the same device and inode as
// the second, so two hard links to one file count as the same; a missing destination gives false.
bool same_regular_file(const std::string& a, const std::string& b) {
  const auto first = fs::status(a), second = fs::status(b);
  return first && second && S_ISREG(first->st_mode) && first->st_dev == second->st_dev &&
         first->st_ino == second->st_ino;
}

}  // namespace

Result<void> rename_file(AppState& state, const std::string& old_path, const std::string& new_path) {
  auto paths = confirm_both(state, old_path, new_path);
  if (!paths) return fail(paths.error());
  // The error names the path the caller gave, not the confirmed one.
  if (!fs::exists(paths->source)) return fail("File does not exist: " + old_path);
  if (auto renamed = detail::rename_path(paths->source, paths->destination); !renamed)
    return fail(with_cause("Failed to rename file: ", renamed.error()));
  log::info(detail::kTarget, "✅ Renamed: {} → {}", text::quote_path(paths->source),
            text::quote_path(paths->destination));
  return {};
}

Result<void> copy_file(AppState& state, const std::string& source_path, const std::string& dest_path) {
  auto paths = confirm_both(state, source_path, dest_path);
  if (!paths) return fail(paths.error());
  if (!fs::exists(paths->source)) return fail("Source file does not exist: " + source_path);
  // A file copied onto itself (or onto another name of it) already holds its content.
  if (!same_regular_file(paths->source, paths->destination)) {
    if (auto copied = fs::copy_file(paths->source, paths->destination); !copied)
      return fail(with_cause("Failed to copy file: ", copied.error()));
  }
  log::info(detail::kTarget, "📋 Copied: {} → {}", text::quote_path(paths->source),
            text::quote_path(paths->destination));
  return {};
}

Result<void> move_file(AppState& state, const std::string& source_path, const std::string& dest_path) {
  auto paths = confirm_both(state, source_path, dest_path);
  if (!paths) return fail(paths.error());
  if (!fs::exists(paths->source)) return fail("Source file does not exist: " + source_path);
  // Uses the same rename call as rename_file, so a move across file systems fails rather than
  // falling back to a copy.
  if (auto moved = detail::rename_path(paths->source, paths->destination); !moved)
    return fail(with_cause("Failed to move file: ", moved.error()));
  log::info(detail::kTarget, "📦 Moved: {} → {}", text::quote_path(paths->source),
            text::quote_path(paths->destination));
  return {};
}

}  // namespace app_lib::commands::file_operations
