/*
 * Builds IoError values: from_errno pairs an errno code with the system's message and an " (os
 * error N)" suffix, while the fixed texts and custom carry code 0.
 */
#include "utils/io_error.h"

#include <cerrno>
#include <cstring>

namespace app_lib {

IoError IoError::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  // A null message falls back to "Unknown error", so the suffix is still appended, giving "Unknown
  // error (os error N)".
  std::string text = message ? message : "Unknown error";
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return IoError(code, std::move(text));
}

// Must be called before anything else can overwrite errno.
IoError IoError::from_last_errno() { return from_errno(errno); }
IoError IoError::nul_in_path() { return IoError(0, "file name contained an unexpected NUL byte"); }
IoError IoError::invalid_utf8() { return IoError(0, "stream did not contain valid UTF-8"); }
IoError IoError::write_zero() { return IoError(0, "failed to write whole buffer"); }
IoError IoError::custom(std::string text) { return IoError(0, std::move(text)); }

}  // namespace app_lib
