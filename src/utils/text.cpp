/*
 * Validates, repairs and escapes UTF-8 text for the host. One private scanner, sequence_length,
 * decides at each byte whether a well-formed UTF-8 sequence starts there and, if not, how many
 * bytes the invalid part spans. Validation, lossy decoding, lossy conversion and path quoting all
 * step through text with it, so they agree on where each character and each invalid subpart
 * begins. unicode_lower repairs its input with utf8_lossy before ICU's case mapping, and the JSON
 * quoting counts its escapes to size the output before writing it.
 */
#include "utils/text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <memory>

#include "utils/memory.h"

namespace app_lib::text {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `invalid_len` set to the
// length of the maximal invalid subpart (at least 1), as Unicode recommends.
size_t sequence_length(std::string_view s, size_t i, size_t& invalid_len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  invalid_len = 1;
  // ASCII needs no continuation byte; lead bytes that reach the final else (0x80..0xC1,
  // 0xF5..0xFF) fail with invalid_len still 1.
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Narrowing the first continuation byte rejects overlong three-byte forms after E0 and, after
    // ED, the surrogates U+D800..U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs at least 90 and F4 at most 8F, which keeps four-byte forms between U+10000 and
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text: the k bytes already seen form the invalid
    // subpart, so E2 82 at the very end gives invalid_len 2.
    if (i + k >= s.size()) {
      invalid_len = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // Only the first continuation byte uses the narrowed range; a bad byte ends the subpart before
    // itself, so F0 80 gives one subpart for F0 and scanning resumes at 80.
    if (b < l || b > h) {
      invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // ASCII bytes skip the scanner call entirely.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

DecodedChar decode_lossy(std::string_view bytes, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t bad;
  const size_t n = sequence_length(bytes, at, bad);
  if (n == 0) return {U'\uFFFD', bad};
  // The lead byte keeps its low 7-n bits: for E2 82 AC the mask is 0xFF>>4, giving 0x2, then 0x82,
  // then 0x20AC.
  char32_t code = n == 1 ? byte(at) : byte(at) & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) code = (code << 6) | (byte(at + k) & 0x3F);
  return {code, n};
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied whole; otherwise each replacement takes three bytes where one or more
  // stood, and the extra 8 leaves room for a few.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    size_t bad;
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size();) {
    size_t bad;
    const size_t n = sequence_length(path, i, bad);
    // Each byte of an invalid subpart is shown as \xHH, so the quoted form still tells the raw
    // bytes apart.
    if (n == 0) {
      for (size_t k = 0; k < bad; ++k) {
        const auto b = static_cast<unsigned char>(path[i + k]);
        out += "\\x";
        out += kHexUpper[b >> 4];
        out += kHexUpper[b & 0xF];
      }
      i += bad;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i]);
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 0xF];
            out += '}';
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(path[i + 1]) < 0xA0) {
      // C1 control characters U+0080..U+009F.
      const unsigned cp = static_cast<unsigned char>(path[i + 1]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      out += '}';
    } else {
      out.append(path.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string unicode_lower(std::string_view input) {
  const std::string text = utf8_lossy(input);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale gives the root case mapping; if it cannot be opened, the repaired text is
  // returned unlowered.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return text;
  // A first guess of one and a half times the input plus 4, since lower-casing can lengthen text;
  // an overflow reports the exact length needed for the second attempt.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<size_t>(len));
    return out;
  }
  // Reached only if the exactly sized buffer still overflows.
  return text;
}

namespace {

// JSON's two-character escape of `c`, or nothing where it takes \u00XX.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return {};
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_quoted(std::string& out, std::string_view s) {
  // Sized exactly first: a document grown by its escapes would otherwise be
  // copied into a second, larger buffer.
  size_t escaped = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) escaped += short_escape(c).empty() ? 5 : 1;
  }
  memory::reserve_large(out, out.size() + s.size() + escaped + 2);
  out += '"';
  // Unescaped bytes are appended in one piece when the next escaped byte or the end is reached.
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (const std::string_view e = short_escape(c); !e.empty()) {
      out += e;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // The run after the last escaped byte, or all of s when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string json_quote(std::string_view utf8) {
  std::string out;
  append_json_quoted(out, utf8);
  return out;
}

}  // namespace app_lib::text
