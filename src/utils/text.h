#pragma once

// Text conventions shared by every command: names from the disk become UTF-8
// with invalid sequences replaced, paths in diagnostic lines are quoted, and
// JSON strings are escaped only where JSON requires it.

#include <string>
#include <string_view>

namespace app_lib::text {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// One step of lossy decoding at byte `at`: the code point, U+FFFD for an
// invalid subpart, and how many bytes of `bytes` it spans (at least 1).
struct DecodedChar {
  char32_t code;
  size_t length;
};
DecodedChar decode_lossy(std::string_view bytes, size_t at);

// The quoted form of a path for diagnostic lines: "…" with \" \' \\ and control
// characters escaped, and every byte outside valid UTF-8 written as \xHH.
std::string quote_path(std::string_view path);

// Full Unicode default lower-casing (Final_Sigma included), no locale.
// Invalid UTF-8 is replaced first.
std::string unicode_lower(std::string_view text);

// A JSON string literal: only '"', '\\' and characters below U+0020 are escaped
// (\b \t \n \f \r, else \u00xx in lower case); everything else is copied as is.
std::string json_quote(std::string_view utf8);
void append_json_quoted(std::string& out, std::string_view utf8);

inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace app_lib::text
