#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace app_lib {

// The cause of a failed file-system effect, as the page reads it: the system's
// message and " (os error N)", or one of a few fixed texts.
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError from_last_errno();  // reads errno
  static IoError nul_in_path();      // "file name contained an unexpected NUL byte"
  static IoError invalid_utf8();     // "stream did not contain valid UTF-8"
  static IoError write_zero();       // "failed to write whole buffer"
  static IoError custom(std::string text);

  // errno, or 0 for the fixed texts.
  int code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

template <class T>
using IoResult = tl::expected<T, IoError>;

inline tl::unexpected<IoError> io_fail(IoError e) { return tl::unexpected<IoError>(std::move(e)); }
inline tl::unexpected<IoError> io_fail_errno() { return io_fail(IoError::from_last_errno()); }

// "Failed to read file: " + cause, the usual shape of a command's error text.
inline std::string with_cause(std::string_view prefix, const IoError& cause) {
  std::string out(prefix);
  out += cause.text();
  return out;
}

}  // namespace app_lib
