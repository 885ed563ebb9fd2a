#pragma once

// The checks that keep file commands inside the workspace. Each answers the
// resolved path (absolute, under the canonical root) or a ValidationError; the
// caller then works on the resolved path only.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace app_lib::utils {

struct ValidationError {
  enum class Kind { OutsideWorkspace, InvalidPath, InvalidWorkspace, InvalidPattern };

  Kind kind;
  std::string path;    // as the caller gave it (the root text for InvalidWorkspace)
  std::string detail;  // the workspace text for OutsideWorkspace, else the reason

  // The one-line text, e.g. "Invalid path 'x': Parent directory does not exist".
  std::string text() const;
};

using Checked = tl::expected<std::string, ValidationError>;

Checked validate_path_within_workspace(std::string_view path, std::string_view workspace_root);
Checked validate_file_path(std::string_view path, std::string_view workspace_root,
                           const std::vector<std::string>& allowed_extensions);

enum class MustExist { No, Yes };
Checked validate_directory_path(std::string_view path, std::string_view workspace_root, MustExist must_exist);

// A safe single file name for a name taken from outside: reserved and control
// characters become "_", blanks and dots are trimmed from the ends, the result
// is at most 200 bytes, and an empty result is "unnamed".
std::string sanitize_filename(std::string_view name);

// Whether `path` lies in `root` or below it, comparing whole components.
bool path_starts_with(std::string_view path, std::string_view root);

}  // namespace app_lib::utils
