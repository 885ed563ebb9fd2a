#include "utils/path_validation.h"

#include <sys/stat.h>

#include <cerrno>

#include <unicode/uchar.h>

#include "utils/fs.h"
#include "utils/text.h"

namespace app_lib::utils {
namespace {

constexpr std::string_view kTraversal = "Path contains directory traversal patterns";

ValidationError error(ValidationError::Kind kind, std::string_view path, std::string detail) {
  return ValidationError{kind, std::string(path), std::move(detail)};
}

tl::unexpected<ValidationError> refuse(ValidationError::Kind kind, std::string_view path, std::string detail) {
  return tl::unexpected<ValidationError>(error(kind, path, std::move(detail)));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The encoded patterns are matched as if the path were fully lower-cased. No
// character outside ASCII lower-cases to any of their characters, so folding
// ASCII letters in place finds exactly the same matches without a copy.
bool contains_folded(std::string_view text, std::string_view pattern) {
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && ascii_lower(text[i + k]) == pattern[k]) ++k;
    if (k == pattern.size()) return true;
  }
  return false;
}

bool has_traversal_pattern(std::string_view path) {
  for (std::string_view encoded : {"..%2f", "..%5c", "%2e%2e"})
    if (contains_folded(path, encoded)) return true;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// Debug-style list: ["md", "txt"].
std::string format_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const unsigned char c : items[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// The extension of the last component: the text after its last "." unless that
// dot is the first character (".md" and "README" have none, "a." has "").
std::optional<std::string> extension_of(std::string_view resolved) {
  const auto name = fs::file_name(resolved);
  if (!name || *name == "..") return std::nullopt;
  const size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// The parent of a new name usually exists, so it is resolved before anyone
// asks; resolving fails for a folder that does not exist, and only a failure
// other than a missing name or a file where a folder should be leaves the
// question open.
bool exists_despite(const IoError& failure, std::string_view path) {
  return failure.code() != ENOENT && failure.code() != ENOTDIR && fs::exists(path);
}

bool is_replaced_by_underscore(UChar32 c) {
  switch (c) {
    case 0x22: case 0x2A: case 0x2F: case 0x3A: case 0x3C: case 0x3E: case 0x3F: case 0x5C: case 0x7C:
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

std::string ValidationError::text() const {
  switch (kind) {
    case Kind::OutsideWorkspace:
      return "Access denied: path '" + path + "' is outside workspace '" + detail + "'";
    case Kind::InvalidPath:
      return "Invalid path '" + path + "': " + detail;
    case Kind::InvalidWorkspace:
      return "Invalid workspace root '" + path + "': " + detail;
    case Kind::InvalidPattern:
      return "Invalid path pattern '" + path + "': " + detail;
  }
  return {};
}

bool path_starts_with(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

Checked validate_path_within_workspace(std::string_view path, std::string_view workspace_root) {
  using Kind = ValidationError::Kind;
  if (has_traversal_pattern(path)) return refuse(Kind::InvalidPattern, path, std::string(kTraversal));

  const auto root_status = fs::status(workspace_root);
  if (!root_status) return refuse(Kind::InvalidWorkspace, workspace_root, "Workspace directory does not exist");
  if (!S_ISDIR(root_status->st_mode))
    return refuse(Kind::InvalidWorkspace, workspace_root, "Workspace path is not a directory");
  const auto root = fs::canonicalize(workspace_root);
  if (!root)
    return refuse(Kind::InvalidWorkspace, workspace_root, "Cannot canonicalize workspace: " + root.error().text());

  std::string resolved;
  if (fs::exists(path)) {
    auto canonical = fs::canonicalize(path);
    if (!canonical) return refuse(Kind::InvalidPath, path, "Cannot resolve path: " + canonical.error().text());
    resolved = std::move(*canonical);
  } else {
    const auto parent = fs::parent(path);
    if (!parent) return refuse(Kind::InvalidPath, path, "Path has no parent directory");
    const auto name = fs::file_name(path);
    if (!name) return refuse(Kind::InvalidPath, path, "Path has no filename");
    if (parent->empty()) return refuse(Kind::InvalidPath, path, "Parent directory does not exist");
    auto canonical_parent = fs::canonicalize(*parent);
    if (!canonical_parent) {
      if (!exists_despite(canonical_parent.error(), *parent))
        return refuse(Kind::InvalidPath, path, "Parent directory does not exist");
      return refuse(Kind::InvalidPath, path, "Cannot resolve parent directory: " + canonical_parent.error().text());
    }
    resolved = fs::join(*canonical_parent, *name);
    // The given spelling may have missed what stands at the joined path ("x.md/"
    // does not exist when x.md is a file or a link to one). Whatever is there is
    // resolved like any existing path, so the inside test sees where it leads.
    // A dangling link stays itself: no command writes through a link.
    if (fs::status(resolved, fs::Follow::NoLinks)) {
      if (auto canonical = fs::canonicalize(resolved))
        resolved = std::move(*canonical);
      else if (canonical.error().code() != ENOENT)
        return refuse(Kind::InvalidPath, path, "Cannot resolve path: " + canonical.error().text());
    }
  }

  if (!path_starts_with(resolved, *root))
    return refuse(Kind::OutsideWorkspace, path, std::string(workspace_root));
  return resolved;
}

Checked validate_file_path(std::string_view path, std::string_view workspace_root,
                           const std::vector<std::string>& allowed_extensions) {
  auto resolved = validate_path_within_workspace(path, workspace_root);
  if (!resolved) return resolved;
  const auto extension = extension_of(*resolved);
  if (extension) {
    const std::string lower = text::unicode_lower(*extension);
    for (const auto& allowed : allowed_extensions)
      if (text::unicode_lower(allowed) == lower) return resolved;
    return refuse(ValidationError::Kind::InvalidPattern, path,
                  "File extension '" + lower + "' not allowed. Allowed: " + format_list(allowed_extensions));
  }
  if (allowed_extensions.empty()) return resolved;
  return refuse(ValidationError::Kind::InvalidPattern, path,
                "File must have one of these extensions: " + format_list(allowed_extensions));
}

Checked validate_directory_path(std::string_view path, std::string_view workspace_root, MustExist must_exist) {
  auto resolved = validate_path_within_workspace(path, workspace_root);
  if (!resolved) return resolved;
  if (must_exist == MustExist::Yes && !fs::is_directory(*resolved))
    return refuse(ValidationError::Kind::InvalidPath, path, "Path is not a directory or does not exist");
  return resolved;
}

std::string sanitize_filename(std::string_view input) {
  constexpr size_t kMaxBytes = 200;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // The name is decoded as it stands, invalid sequences counting as U+FFFD, and
  // only where the trimmed text starts and ends is remembered: the kept part is
  // at most 200 bytes, so nothing of a longer name is ever expanded or copied.
  enum class Start { SkipWhiteSpace, SkipDots, Found } start = Start::SkipWhiteSpace;
  size_t begin = 0, end = 0;  // the text once white space and then dots are trimmed
  size_t after_non_dot = 0;   // just past the last character that is not a dot
  for (size_t at = 0; at < input.size();) {
    const auto [code, length] = text::decode_lossy(input, at);
    const bool replaced = is_replaced_by_underscore(static_cast<UChar32>(code));
    const bool white = !replaced && u_isUWhiteSpace(static_cast<UChar32>(code));
    const bool dot = code == U'.';
    if (start == Start::SkipWhiteSpace && !white) start = Start::SkipDots;
    if (start == Start::SkipDots && !dot) {
      start = Start::Found;
      begin = at;
    }
    if (!white) end = dot ? after_non_dot : at + length;
    if (!dot) after_non_dot = at + length;
    at += length;
  }
  if (start != Start::Found || begin >= end) return "unnamed";
  std::string out;
  for (size_t at = begin; at < end;) {
    const auto [code, length] = text::decode_lossy(input, at);
    std::string_view bytes = input.substr(at, length);
    if (is_replaced_by_underscore(static_cast<UChar32>(code)))
      bytes = "_";
    else if (code == U'\uFFFD' && bytes != kReplacement)
      bytes = kReplacement;
    if (out.size() + bytes.size() > kMaxBytes) break;
    out.append(bytes);
    at += length;
  }
  return out;
}

}  // namespace app_lib::utils
