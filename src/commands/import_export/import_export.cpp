/*
 * Implements the import and export commands against the workspace. Both imports first resolve the
 * destination folder through checked_folder, which requires it to exist inside the workspace. They
 * then check the source's type and copy it through the tree helpers; the source itself may lie
 * anywhere. export_document works the other way round: the document must be inside the workspace,
 * while the destination may be any path whose parent folder, when it has one, exists. Each failure
 * comes back as a Result error whose prefix names the step that failed.
 */
#include "commands/import_export/import_export.h"

#include <sys/stat.h>

#include "commands/import_export/internal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/path_validation.h"
#include "utils/text.h"

namespace app_lib::commands::import_export {
namespace {

using detail::kTarget;

// Answers the resolved destination folder. A path that fails validation, for example because it is
// outside the workspace or missing, is refused with a "Security error:" prefix.
Result<std::string> checked_folder(AppState& state, const std::string& dest_folder) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = utils::validate_directory_path(dest_folder, *root, utils::MustExist::Yes);
  if (!resolved) return fail("Security error: " + resolved.error().text());
  return *resolved;
}

}  // namespace

Result<std::string> import_markdown_file(AppState& state, const std::string& source_path,
                                         const std::string& dest_folder) {
  auto folder = checked_folder(state, dest_folder);
  if (!folder) return fail(folder.error());
  auto source = fs::status(source_path);
  // Any failure of fs::status is reported as a missing source, not only an actual missing file.
  if (!source) return fail("Source file does not exist: " + source_path);
  if (!S_ISREG(source->st_mode)) return fail("Source is not a file: " + source_path);
  const auto name = fs::file_name(source_path);
  if (!name) return fail("Failed to get file name");
  // The name is decoded lossily and sanitized before the suffix check. A name that sanitizes to
  // notes.txt becomes notes.txt.md, while notes.md stays as it is.
  std::string safe = utils::sanitize_filename(text::utf8_lossy(*name));
  if (!text::ends_with(safe, ".md")) safe += ".md";
  const std::string dest = fs::join(*folder, safe);
  if (auto copied = detail::copy_regular_file(source_path, dest); !copied)
    return fail(with_cause("Failed to import file: ", copied.error()));
  // The answer is the destination path converted lossily to UTF-8. It can therefore differ from
  // the bytes on disk when the name is not valid UTF-8.
  std::string answer = text::utf8_lossy(dest);
  log::info(kTarget, "📥 Imported: {} → {}", source_path, answer);
  return answer;
}

Result<std::vector<std::string>> import_folder(AppState& state, const std::string& source_path,
                                               const std::string& dest_folder) {
  auto folder = checked_folder(state, dest_folder);
  if (!folder) return fail(folder.error());
  auto source = fs::status(source_path);
  if (!source) return fail("Source folder does not exist: " + source_path);
  if (!S_ISDIR(source->st_mode)) return fail("Source is not a directory: " + source_path);
  const auto name = fs::file_name(source_path);
  if (!name) return fail("Failed to get folder name");
  // The copy goes into a subfolder named after the source folder. Importing /x/Notes into folder F
  // writes F/Notes.
  const std::string dest = fs::join(*folder, utils::sanitize_filename(text::utf8_lossy(*name)));

  // The copy would otherwise read its own output as it writes it.
  auto canonical_source = fs::canonicalize(source_path);
  if (!canonical_source) return fail(with_cause("Failed to read source directory: ", canonical_source.error()));
  // dest is built from the resolved folder and compared with the canonical source. A destination
  // inside the source is therefore caught even when source_path reaches it through a link or
  // through ".." parts.
  if (utils::path_starts_with(dest, *canonical_source))
    return fail("Cannot import a folder into itself: " + source_path);

  // An existing dest is merged into rather than refused.
  if (auto copied = detail::copy_dir_recursive(source_path, dest); !copied) return fail(copied.error());
  log::info(kTarget, "📥 Imported folder: {} → {}", source_path, text::utf8_lossy(dest));
  // The answer lists every file now under dest, including files that were there before this
  // import.
  return detail::list_files_recursive(dest);
}

Result<void> export_document(AppState& state, const std::string& document_path, const std::string& dest_path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  // Only the document is held to the workspace; dest_path is used exactly as given.
  auto document = utils::validate_path_within_workspace(document_path, *root);
  if (!document) return fail("Security error: " + document.error().text());
  // Existence is checked on the resolved path, while the message repeats the text as it was sent.
  if (!fs::exists(*document)) return fail("Document does not exist: " + document_path);
  if (const auto folder = fs::parent(dest_path); folder && !fs::exists(*folder))
    return fail("Destination directory does not exist: " + text::quote_path(*folder));
  if (auto copied = detail::copy_regular_file(*document, dest_path); !copied)
    return fail(with_cause("Failed to export document: ", copied.error()));
  log::info(kTarget, "📤 Exported: {} → {}", document_path, dest_path);
  return {};
}

}  // namespace app_lib::commands::import_export
