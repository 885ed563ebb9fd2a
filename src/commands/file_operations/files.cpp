/*
 * Implements the workspace file commands (existence check, save, load, create and delete of
 * markdown documents) and the table that binds command names and argument names to these
 * functions. Each function first reads the workspace root from AppState and validates the given
 * path against it. Validation failures go through detail::confirmed with a security prefix, except
 * in file_exists, which logs a warning and answers false. Saving forces a ".md" suffix, creation
 * opens the file exclusively, and deletion accepts only a final extension of exactly "md".
 */
#include <fcntl.h>
#include <unistd.h>

#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/frame.h"
#include "commands/file_operations/internal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/path_validation.h"
#include "utils/text.h"

namespace app_lib::commands::file_operations {
namespace {

constexpr std::string_view kSuffix = ".md";

// Byte-exact: "Notes.MD" gets the suffix as well.
std::string with_markdown_suffix(std::string name) {
  // For example, "Notes" becomes "Notes.md", while "Notes.md" is left unchanged.
  if (!text::ends_with(name, kSuffix)) name += kSuffix;
  return name;
}

// Every ".md" goes, scanning from the left without overlaps: "x.mdx.md" gives "xx".
std::string title_of(std::string_view name) {
  std::string out;
  size_t from = 0;
  // Each match copies the text between the previous match's end and this match, then resumes after
  // the suffix. For "a.md.md", matches at 1 and 4 give "a" + "" and the remaining tail is empty,
  // so the result is "a".
  for (size_t at; (at = name.find(kSuffix, from)) != std::string_view::npos; from = at + kSuffix.size())
    out.append(name.substr(from, at - from));
  out.append(name.substr(from));
  return out;
}

// The text after the last "." of the final name; none for "README", ".md", "..".
std::optional<std::string> final_extension(std::string_view path) {
  const auto name = fs::file_name(path);
  // ".." is rejected explicitly because rfind would find the dot at index 1 and return an empty
  // extension.
  if (!name || *name == "..") return std::nullopt;
  const size_t dot = name->rfind('.');
  // A dot at index 0 marks a hidden name such as ".md" with no extension, so it yields none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace

Result<bool> file_exists(AppState& state, const std::string& path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = utils::validate_path_within_workspace(path, *root);
  if (!resolved) {
    log::warn(detail::kTarget, "⚠️ file_exists called with path outside workspace: {}", path);
    // A path outside the workspace answers false rather than an error, with only a warning logged.
    return false;
  }
  return fs::exists(*resolved);
}

Result<void> save_document_to_file(AppState& state, const std::string& file_path, const std::string& content) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved =
      detail::confirmed(utils::validate_file_path(with_markdown_suffix(file_path), *root, {"md"}), detail::kSecurity);
  if (!resolved) return fail(resolved.error());
  if (auto saved = fs::save_file(*resolved, content); !saved)
    return fail(with_cause("Failed to save file: ", saved.error()));
  log::info(detail::kTarget, "💾 Saved document: {}", text::quote_path(*resolved));
  return {};
}

Result<std::string> load_document_from_file(AppState& state, const std::string& file_path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = detail::confirmed(utils::validate_path_within_workspace(file_path, *root), detail::kSecurity);
  if (!resolved) return fail(resolved.error());
  auto content = fs::read_to_string(*resolved);
  if (!content) return fail(with_cause("Failed to read file: ", content.error()));
  log::info(detail::kTarget, "📄 Loaded document: {}", text::quote_path(*resolved));
  return std::move(*content);
}

Result<std::string> create_new_file(AppState& state, const std::string& workspace_path, const std::string& file_name) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto folder = detail::confirmed(utils::validate_directory_path(workspace_path, *root, utils::MustExist::Yes),
                                  detail::kSecurity);
  if (!folder) return fail(folder.error());
  // The name is sanitised before the suffix is added. For example, "Ideas" becomes "Ideas.md", and
  // the content becomes "# Ideas\n\nStart writing...".
  const std::string name = with_markdown_suffix(utils::sanitize_filename(file_name));
  const std::string path = fs::join(*folder, name);
  const std::string content = "# " + title_of(name) + "\n\nStart writing...";

  // Exclusive creation also refuses a dangling link, so nothing is written through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // EEXIST gets its own plain message; any other open error carries its errno cause.
    if (errno == EEXIST) return fail("File already exists");
    return fail(with_cause("Failed to create file: ", IoError::from_last_errno()));
  }
  auto written = fs::write_all(fd, content);
  // A close failure replaces the result only when the write succeeded, so an earlier write error
  // is the one reported.
  if (::close(fd) != 0 && written) written = io_fail_errno();
  if (!written) return fail(with_cause("Failed to write file content: ", written.error()));
  log::info(detail::kTarget, "✨ Created new file: {}", text::quote_path(path));
  // The returned path is converted lossily to UTF-8 text.
  return text::utf8_lossy(path);
}

Result<void> delete_file(AppState& state, const std::string& file_path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto resolved = detail::confirmed(utils::validate_path_within_workspace(file_path, *root), detail::kSecurity);
  if (!resolved) return fail(resolved.error());
  const auto extension = final_extension(*resolved);
  // The comparison is byte-exact, so "notes.MD" is refused as not markdown, and "README" fails the
  // extension check above.
  if (!extension) return fail("File has no extension - cannot delete");
  if (*extension != "md") return fail("Can only delete markdown (.md) files");
  if (auto removed = detail::unlink_path(*resolved); !removed)
    return fail(with_cause("Failed to delete file: ", removed.error()));
  log::info(detail::kTarget, "🗑️ Deleted file: {}", text::quote_path(*resolved));
  return {};
}

namespace detail {

CommandTable file_commands() {
  using S = std::string;
  // Each name list pairs up in order with the lambda's parameter types that follow the context.
  return {
      make_command<S>("list_workspace_files", {"workspacePath"},
                      [](const CommandContext& c, S path) { return list_workspace_files(*c.state, path); }),
      make_command<S, S>("save_document_to_file", {"filePath", "content"},
                         [](const CommandContext& c, S path, S content) {
                           return save_document_to_file(*c.state, path, content);
                         }),
      make_command<S>("load_document_from_file", {"filePath"},
                      [](const CommandContext& c, S path) { return load_document_from_file(*c.state, path); }),
      make_command<S, S>("create_new_file", {"workspacePath", "fileName"},
                         [](const CommandContext& c, S folder, S name) {
                           return create_new_file(*c.state, folder, name);
                         }),
      make_command<S>("delete_file", {"filePath"},
                      [](const CommandContext& c, S path) { return delete_file(*c.state, path); }),
      make_command<S, S>("rename_file", {"oldPath", "newPath"},
                         [](const CommandContext& c, S from, S to) { return rename_file(*c.state, from, to); }),
      make_command<S, S>("rename_directory", {"oldPath", "newPath"},
                         [](const CommandContext& c, S from, S to) { return rename_directory(*c.state, from, to); }),
      make_command<S, bool>("delete_directory", {"path", "recursive"},
                            [](const CommandContext& c, S path, bool recursive) {
                              return delete_directory(*c.state, path, recursive);
                            }),
      make_command<S, S>("copy_file", {"sourcePath", "destPath"},
                         [](const CommandContext& c, S from, S to) { return copy_file(*c.state, from, to); }),
      make_command<S, S>("move_file", {"sourcePath", "destPath"},
                         [](const CommandContext& c, S from, S to) { return move_file(*c.state, from, to); }),
      make_command<S>("file_exists", {"path"},
                      [](const CommandContext& c, S path) { return file_exists(*c.state, path); }),
  };
}

}  // namespace detail
}  // namespace app_lib::commands::file_operations
