/*
 * Thin wrappers over unlink, rename and rmdir that refuse any path containing a NUL byte before
 * the call, since the C string passed on would stop at it, and turn a nonzero return into an
 * errno-based error.
 */
#include <stdio.h>
#include <unistd.h>

#include "commands/file_operations/frame.h"

namespace app_lib::commands::file_operations::detail {
namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Reads errno only when the call failed.
IoResult<void> checked(int rc) {
  if (rc != 0) return io_fail_errno();
  return {};
}

}  // namespace

IoResult<void> unlink_path(std::string_view path) {
  if (has_nul(path)) return io_fail(IoError::nul_in_path());
  return checked(::unlink(std::string(path).c_str()));
}

IoResult<void> rename_path(std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return io_fail(IoError::nul_in_path());
  return checked(::rename(std::string(from).c_str(), std::string(to).c_str()));
}

IoResult<void> remove_empty_directory(std::string_view path) {
  if (has_nul(path)) return io_fail(IoError::nul_in_path());
  return checked(::rmdir(std::string(path).c_str()));
}

}  // namespace app_lib::commands::file_operations::detail
