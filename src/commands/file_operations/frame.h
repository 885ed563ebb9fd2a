#pragma once

// The frame the file commands share: the workspace root read once, then each
// path confirmed by a check, its refusal prefixed with the command's text.

#include <string>
#include <string_view>

#include "utils/io_error.h"
#include "utils/path_validation.h"
#include "utils/result.h"

namespace app_lib::commands::file_operations::detail {

inline constexpr std::string_view kSecurity = "Security error: ";
inline constexpr std::string_view kSecuritySource = "Security error (source): ";
inline constexpr std::string_view kSecurityDestination = "Security error (destination): ";

inline Result<std::string> confirmed(utils::Checked checked, std::string_view prefix) {
  if (!checked) return fail(std::string(prefix) + checked.error().text());
  return std::move(*checked);
}

// The system calls the commands make directly. A resolved path can still end
// in a NUL byte taken from the page (a name that does not exist passes the
// check as given), and the call would then act on the shorter path before it.
IoResult<void> unlink_path(std::string_view path);
IoResult<void> rename_path(std::string_view from, std::string_view to);
IoResult<void> remove_empty_directory(std::string_view path);

}  // namespace app_lib::commands::file_operations::detail
