/*
 * Reads and writes the workspace configuration record for both versions, driven by one ordered
 * table of field names and kinds, of which a version uses the first field_count entries. read_text
 * runs TextReader, a hand-written JSON reader that decodes straight into a Record, skips unknown
 * object members and appends the stop position to every message. read_value applies the same field
 * rules to an already parsed nlohmann::json value through value_field. write_file_text checks that
 * each string it writes is valid UTF-8 and then emits the indented layout, while write_compact
 * emits the single-line form without that check. Both writers emit the fields in table order and
 * add created_at and updated_at only for V2.
 */
#include "commands/workspace/config_json.h"

#include <array>

#include "lib/command.h"
#include "utils/text.h"

namespace app_lib::commands::workspace::config_json {
namespace {

// Each kind has its own wording in type errors through expected_text.
enum class Kind { String, StringList, OptionalString };

struct Field {
  std::string_view name;
  Kind kind;
};

// Order matters: a table index is also an array position, a string_slot case and a seen flag, and
// V1 uses only the first three entries.
constexpr std::array<Field, 5> kFields{{
    {"workspace_path", Kind::String},
    {"recent_files", Kind::StringList},
    {"last_opened", Kind::OptionalString},
    {"created_at", Kind::String},
    {"updated_at", Kind::String},
}};

// The enumerator's underlying value is its field count, so V1 gives 3 and V2 gives 5.
size_t field_count(Version version) { return static_cast<size_t>(version); }

std::string expected_text(Kind kind) {
  switch (kind) {
    case Kind::String: return "a string";
    case Kind::StringList: return "a sequence";
    case Kind::OptionalString: return "a string or null";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

// For a four-element array read as V1 this gives "invalid length 4, expected struct
// WorkspaceConfig with 3 elements".
std::string length_error(size_t length, Version version) {
  return "invalid length " + std::to_string(length) + ", expected struct WorkspaceConfig with " +
         std::to_string(field_count(version)) + " elements";
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// Only String-kind indexes reach here, which are 0, 3 and 4, so the default case stands for
// updated_at.
std::string& string_slot(Record& record, size_t index) {
  switch (index) {
    case 0: return record.workspace_path;
    case 3: return record.created_at;
    default: return record.updated_at;
  }
}

// Recursive descent over the text, decoding straight into the record so that
// a wrong kind is reported where it was read. Positions follow the last byte
// consumed: a line feed starts the next line at column 0.
class TextReader {
 public:
  TextReader(std::string_view text, Version version) : text_(text), version_(version) {}

  // After the record only whitespace may follow; a stray byte is consumed before the message is
  // built so the column names it, e.g. a trailing x after the closing brace.
  Result<Record> read() {
    Record record;
    if (auto r = record_value(record); !r) return fail(r.error());
    skip_whitespace();
    if (!at_end()) {
      bump();
      return fail(positioned("trailing characters"));
    }
    return record;
  }

 private:
  // Deep enough for any sensible unknown value, shallow enough for the stack.
  static constexpr int kMaxDepth = 128;

  std::string_view text_;
  Version version_;
  // pos_ is the next unread byte; line_ starts at 1 and column_ counts the bytes consumed on the
  // current line.
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;

  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check, so every caller tests at_end first.
  char peek() const { return text_[pos_]; }
  // Keeps line and column in step with each consumed byte; string_body's plain-run copy is the one
  // place that advances pos_ without it.
  void bump() {
    if (text_[pos_++] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
  }

  std::string positioned(std::string_view message) const {
    return std::string(message) + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
  tl::unexpected<std::string> error(std::string_view message) const { return fail(positioned(message)); }
  // Consumes the offending byte so the position names it.
  tl::unexpected<std::string> error_here(std::string_view message, std::string_view at_eof) {
    // At the end of the text there is no byte to consume, so the separate end-of-input message is
    // used.
    if (at_end()) return error(at_eof);
    bump();
    return error(message);
  }

  // Only an object or an array can hold a record; anything else is named by wrong_kind, e.g. a
  // bare 5 gives "invalid type: integer `5`, expected struct WorkspaceConfig".
  Result<void> record_value(Record& record) {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '{') {
      bump();
      return record_object(record);
    }
    if (peek() == '[') {
      bump();
      return record_array(record);
    }
    return wrong_kind("struct WorkspaceConfig");
  }

  // Keys are matched only against the version's fields, so under V1 a created_at member counts as
  // unknown and is skipped at depth 1. Afterwards every field except last_opened must have been
  // seen; an absent last_opened stays empty.
  Result<void> record_object(Record& record) {
    std::array<bool, kFields.size()> seen{};
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      bump();
    } else {
      for (;;) {
        auto key = object_key();
        if (!key) return fail(key.error());
        // kFields.size() marks a key that names none of the version's fields.
        size_t index = kFields.size();
        for (size_t i = 0; i < field_count(version_); ++i)
          if (kFields[i].name == *key) index = i;
        // Checked before the colon is read, so the reported position is just past the repeated
        // key.
        if (index < kFields.size() && seen[index]) return error("duplicate field `" + *key + "`");
        if (auto colon = key_colon(); !colon) return colon;
        if (index < kFields.size()) {
          seen[index] = true;
          if (auto r = field_value(record, index); !r) return r;
        } else if (auto r = skip_value(1); !r) {
          return r;
        }
        auto end = object_separator();
        if (!end) return fail(end.error());
        if (*end) break;
      }
    }
    // Reported in table order once the whole object has been read, so the position lies after the
    // closing brace.
    for (size_t i = 0; i < field_count(version_); ++i)
      if (!seen[i] && kFields[i].kind != Kind::OptionalString) return error(missing_field(kFields[i].name));
    return {};
  }

  // The Nth element fills the Nth field; elements beyond the field count are still parsed with
  // skip_value so a syntax error in them is found, and then the count must match, e.g. five
  // elements under V1 fill three fields and then fail with length 5. An empty array fails with
  // length 0.
  Result<void> record_array(Record& record) {
    size_t count = 0;
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      bump();
    } else {
      for (;;) {
        skip_whitespace();
        if (count < field_count(version_)) {
          if (auto r = field_value(record, count); !r) return r;
        } else if (auto r = skip_value(1); !r) {
          return r;
        }
        ++count;
        if (auto end = list_separator(); !end) {
          return fail(end.error());
        } else if (*end) {
          break;
        }
      }
    }
    if (count != field_count(version_)) return error(length_error(count, version_));
    return {};
  }

  // After a list element: true at the closing "]", false after a ",".
  // A member's key, from its opening quote.
  Result<std::string> object_key() {
    // Whitespace before the key has already been skipped, by record_object or skip_value before
    // the first key and by object_separator after each comma.
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != '"') return error_here("key must be a string", "EOF while parsing an object");
    bump();
    return string_body();
  }

  // The ":" after a key, and the white space around it.
  Result<void> key_colon() {
    skip_whitespace();
    if (at_end() || peek() != ':') return error_here("expected `:`", "EOF while parsing an object");
    bump();
    skip_whitespace();
    return {};
  }

  // After a member: true at the closing "}", false after a ",".
  Result<bool> object_separator() {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
      bump();
      return true;
    }
    if (peek() != ',') return error_here("expected `,` or `}`", "EOF while parsing an object");
    bump();
    skip_whitespace();
    // A comma followed directly by the closing brace is a trailing comma; the brace is consumed so
    // the column points past it.
    if (!at_end() && peek() == '}') {
      bump();
      return error("trailing comma");
    }
    return false;
  }

  // Mirrors object_separator for lists, including the trailing-comma rule.
  Result<bool> list_separator() {
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      bump();
      return true;
    }
    if (peek() != ',') return error_here("expected `,` or `]`", "EOF while parsing a list");
    bump();
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      bump();
      return error("trailing comma");
    }
    return false;
  }

  // Called with whitespace already skipped, by key_colon after a colon and by record_array before
  // an element.
  Result<void> field_value(Record& record, size_t index) {
    const Kind kind = kFields[index].kind;
    if (at_end()) return error("EOF while parsing a value");
    switch (kind) {
      case Kind::String: {
        auto s = string_value(kind);
        if (!s) return fail(s.error());
        string_slot(record, index) = std::move(*s);
        return {};
      }
      case Kind::OptionalString: {
        // Only a leading n is taken as null; any other non-string, such as true, falls through to
        // string_value and is reported as "invalid type: boolean `true`, expected a string or
        // null".
        if (peek() == 'n') {
          if (auto r = literal("null"); !r) return r;
          record.last_opened.reset();
          return {};
        }
        auto s = string_value(kind);
        if (!s) return fail(s.error());
        record.last_opened = std::move(*s);
        return {};
      }
      case Kind::StringList: {
        // A list field given anything but an array reports "expected a sequence".
        if (peek() != '[') return wrong_kind(expected_text(kind));
        bump();
        record.recent_files.clear();
        skip_whitespace();
        if (!at_end() && peek() == ']') {
          bump();
          return {};
        }
        for (;;) {
          skip_whitespace();
          if (at_end()) return error("EOF while parsing a list");
          // The element kind is passed as String so a bad element reads "expected a string" rather
          // than the list's wording.
          auto s = string_value(Kind::String);
          if (!s) return fail(s.error());
          record.recent_files.push_back(std::move(*s));
          auto end = list_separator();
          if (!end) return fail(end.error());
          if (*end) return {};
        }
      }
    }
    return {};
  }

  Result<std::string> string_value(Kind kind) {
    // Callers have already checked that a byte is available.
    if (peek() != '"') return wrong_kind(expected_text(kind));
    bump();
    return string_body();
  }

  // Reads the value that stands where `expected` should, to name it. Scalars
  // are read whole; a list or map is reported at its opening bracket.
  tl::unexpected<std::string> wrong_kind(std::string_view expected) {
    // The value found is consumed first so the position lands after it, e.g. a workspace_path of
    // 42 gives "invalid type: integer `42`, expected a string" with the column just past the 2. A
    // syntax error inside the found value is returned instead of the type error.
    std::string found;
    const char c = peek();
    if (c == '[' || c == '{') {
      bump();
      found = c == '[' ? "sequence" : "map";
    } else if (c == '"') {
      bump();
      auto s = string_body();
      if (!s) return fail(s.error());
      found = "string " + text::json_quote(*s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return fail(n.error());
      found = (n->integer ? "integer `" : "floating point `") + n->text + "`";
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto r = literal(word); !r) return fail(r.error());
      found = c == 'n' ? "null" : "boolean `" + std::string(word) + "`";
    } else {
      return error_here("expected value", "EOF while parsing a value");
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
  }

  Result<void> skip_value(int depth) {
    // Depth 1 is a member or element directly inside the record and each nested array or object
    // adds one, so values nested deeper than kMaxDepth fail instead of recursing further.
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    if (at_end()) return error("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      bump();
      if (auto s = string_body(); !s) return fail(s.error());
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number(); !n) return fail(n.error());
      return {};
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '[') {
      bump();
      skip_whitespace();
      if (!at_end() && peek() == ']') {
        bump();
        return {};
      }
      for (;;) {
        skip_whitespace();
        if (auto r = skip_value(depth + 1); !r) return r;
        auto end = list_separator();
        if (!end) return fail(end.error());
        if (*end) return {};
      }
    }
    if (c == '{') {
      bump();
      skip_whitespace();
      if (!at_end() && peek() == '}') {
        bump();
        return {};
      }
      for (;;) {
        if (auto key = object_key(); !key) return fail(key.error());
        if (auto colon = key_colon(); !colon) return colon;
        if (auto r = skip_value(depth + 1); !r) return r;
        auto end = object_separator();
        if (!end) return fail(end.error());
        if (*end) return {};
      }
    }
    return error_here("expected value", "EOF while parsing a value");
  }

  // Compares byte by byte, so "nulx" fails at the x, which is consumed so the column names it,
  // while "nul" at the end of the text gives the end-of-input message.
  Result<void> literal(std::string_view word) {
    for (const char expected : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != expected) return error_here("expected ident", "EOF while parsing a value");
      bump();
    }
    return {};
  }

  struct Number {
    std::string text;
    bool integer;
  };

  // Called with a minus sign or digit in front; follows the JSON number grammar: optional minus, a
  // single 0 or a run of digits, then an optional fraction and exponent, each needing at least one
  // digit. The text is kept verbatim, and integer turns false once a fraction or exponent appears,
  // so -0.5e3 is floating point. For 007 only the first 0 is read, and the caller then meets the
  // next 0 where a separator belongs.
  Result<Number> number() {
    const size_t start = pos_;
    bool integer = true;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    auto digits = [&]() -> Result<void> {
      if (at_end()) return error("EOF while parsing a value");
      if (!digit()) return error_here("invalid number", "EOF while parsing a value");
      while (digit()) bump();
      return {};
    };
    if (peek() == '-') bump();
    if (!at_end() && peek() == '0') {
      bump();
    } else if (auto r = digits(); !r) {
      return fail(r.error());
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      bump();
      if (auto r = digits(); !r) return fail(r.error());
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (auto r = digits(); !r) return fail(r.error());
    }
    return Number{std::string(text_.substr(start, pos_ - start)), integer};
  }

  // Reads exactly four hex digits of either case, most significant first; e.g. 00e9 gives 14 * 16
  // + 9 = 233.
  Result<unsigned> hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return error_here("invalid escape", "EOF while parsing a string");
      bump();
      value = value * 16 + d;
    }
    return value;
  }

  // Picks 1 to 4 bytes by range; e.g. 233 is below 0x800, so it becomes 0xC0 | 3 = 0xC3 followed
  // by 0x80 | 0x29 = 0xA9.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // After the opening quote; consumes the closing one.
  Result<std::string> string_body() {
    std::string out;
    for (;;) {
      // Copy the plain run in one go.
      const size_t start = pos_;
      while (pos_ < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
      }
      out.append(text_.substr(start, pos_ - start));
      // A plain run holds no line feed, since those are below 0x20, so only the column moves, and
      // it counts bytes rather than characters.
      column_ += pos_ - start;
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      bump();
      if (c == '"') return out;
      // Any raw byte below 0x20, a line feed included, ends reading with an error, reported just
      // after that byte.
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (at_end()) return error("EOF while parsing a string");
      const char e = peek();
      bump();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail(cp.error());
          unsigned code = *cp;
          // A trailing surrogate unit cannot begin a pair.
          if (code >= 0xDC00 && code <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
            bump();
            bump();
            auto low = hex4();
            if (!low) return fail(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }
};

// The same rules over a parsed argument, fields checked in field order.
Result<void> value_field(const nlohmann::json& v, Record& record, size_t index) {
  // Type errors name the value's kind through describe_json_kind and carry no position; a bad list
  // element is reported against "a string".
  const Kind kind = kFields[index].kind;
  auto wrong = [&] {
    return fail("invalid type: " + dispatch_detail::describe_json_kind(v) + ", expected " + expected_text(kind));
  };
  switch (kind) {
    case Kind::String:
      if (!v.is_string()) return wrong();
      string_slot(record, index) = v.get<std::string>();
      return {};
    case Kind::OptionalString:
      if (v.is_null()) {
        record.last_opened.reset();
        return {};
      }
      if (!v.is_string()) return wrong();
      record.last_opened = v.get<std::string>();
      return {};
    case Kind::StringList:
      if (!v.is_array()) return wrong();
      record.recent_files.clear();
      for (const auto& item : v) {
        if (!item.is_string())
          return fail("invalid type: " + dispatch_detail::describe_json_kind(item) + ", expected a string");
        record.recent_files.push_back(item.get<std::string>());
      }
      return {};
  }
  return {};
}

// The separator is one space in the file layout and empty in the compact form.
void append_field_key(std::string& out, std::string_view name, std::string_view separator) {
  out += '"';
  out += name;
  out += "\":";
  out += separator;
}

// An absent last_opened is written as null, so the key always appears in the output.
void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value)
    text::append_json_quoted(out, *value);
  else
    out += "null";
}

}  // namespace

// Each call gets a fresh reader, which holds all the parsing state.
Result<Record> read_text(std::string_view text, Version version) { return TextReader(text, version).read(); }

// In object form each of the version's fields is looked up by name, other keys are ignored and
// only last_opened may be absent; in array form the size must equal the field count. Fields are
// checked in table order, so with two bad fields the earlier one is reported.
Result<Record> read_value(const nlohmann::json& value, Version version) {
  Record record;
  if (value.is_object()) {
    for (size_t i = 0; i < field_count(version); ++i) {
      const auto it = value.find(kFields[i].name);
      if (it == value.end()) {
        if (kFields[i].kind != Kind::OptionalString) return fail(missing_field(kFields[i].name));
        continue;
      }
      if (auto r = value_field(*it, record, i); !r) return fail(r.error());
    }
    return record;
  }
  if (value.is_array()) {
    if (value.size() != field_count(version)) return fail(length_error(value.size(), version));
    for (size_t i = 0; i < field_count(version); ++i)
      if (auto r = value_field(value[i], record, i); !r) return fail(r.error());
    return record;
  }
  return fail("invalid type: " + dispatch_detail::describe_json_kind(value) + ", expected struct WorkspaceConfig");
}

Result<std::string> write_file_text(const Record& record, Version version) {
  // Reports the first invalid field in write order, because each later check runs only while valid
  // still holds; under V1 the two timestamps are neither checked nor written.
  auto check = [](std::string_view field, std::string_view value) -> Result<void> {
    if (!text::is_valid_utf8(value)) return fail("invalid UTF-8 in field `" + std::string(field) + "`");
    return {};
  };
  Result<void> valid = check("workspace_path", record.workspace_path);
  for (const auto& path : record.recent_files)
    if (valid) valid = check("recent_files", path);
  if (valid && record.last_opened) valid = check("last_opened", *record.last_opened);
  if (valid && version == Version::V2) valid = check("created_at", record.created_at);
  if (valid && version == Version::V2) valid = check("updated_at", record.updated_at);
  if (!valid) return fail(valid.error());

  std::string out = "{\n  ";
  append_field_key(out, "workspace_path", " ");
  text::append_json_quoted(out, record.workspace_path);
  out += ",\n  ";
  append_field_key(out, "recent_files", " ");
  // An empty list stays on the key's line as []; otherwise each path goes on its own line indented
  // four spaces and the closing bracket returns to two.
  if (record.recent_files.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < record.recent_files.size(); ++i) {
      out += i ? ",\n    " : "\n    ";
      text::append_json_quoted(out, record.recent_files[i]);
    }
    out += "\n  ]";
  }
  out += ",\n  ";
  append_field_key(out, "last_opened", " ");
  append_optional(out, record.last_opened);
  if (version == Version::V2) {
    out += ",\n  ";
    append_field_key(out, "created_at", " ");
    text::append_json_quoted(out, record.created_at);
    out += ",\n  ";
    append_field_key(out, "updated_at", " ");
    text::append_json_quoted(out, record.updated_at);
  }
  out += "\n}";
  return out;
}

// Unlike write_file_text this does no UTF-8 check; under V1 it yields, e.g.,
// {"workspace_path":"/w","recent_files":[],"last_opened":null}.
std::string write_compact(const Record& record, Version version) {
  std::string out = "{";
  append_field_key(out, "workspace_path", "");
  text::append_json_quoted(out, record.workspace_path);
  out += ',';
  append_field_key(out, "recent_files", "");
  out += '[';
  for (size_t i = 0; i < record.recent_files.size(); ++i) {
    if (i) out += ',';
    text::append_json_quoted(out, record.recent_files[i]);
  }
  out += "],";
  append_field_key(out, "last_opened", "");
  append_optional(out, record.last_opened);
  if (version == Version::V2) {
    out += ',';
    append_field_key(out, "created_at", "");
    text::append_json_quoted(out, record.created_at);
    out += ',';
    append_field_key(out, "updated_at", "");
    text::append_json_quoted(out, record.updated_at);
  }
  out += '}';
  return out;
}

}  // namespace app_lib::commands::workspace::config_json
