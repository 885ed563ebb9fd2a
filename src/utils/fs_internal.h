#pragma once

// What the file-system wrappers' sources share.

#include <string>
#include <string_view>

#include "utils/io_error.h"

namespace app_lib::fs::detail {

// NUL check and a NUL-terminated copy for the system call.
inline IoResult<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return io_fail(IoError::nul_in_path());
  return std::string(path);
}

}  // namespace app_lib::fs::detail
