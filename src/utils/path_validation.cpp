#include "utils/path_validation.h"

#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

bool has_traversal_pattern(std::string_view path) {
  const std::string lower = text::unicode_lower(path);
  for (std::string_view encoded : {"..%2f", "..%5c", "%2e%2e"})
    if (lower.find(encoded) != std::string::npos) return true;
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
    if (parent->empty() || !fs::exists(*parent))
      return refuse(Kind::InvalidPath, path, "Parent directory does not exist");
    auto canonical_parent = fs::canonicalize(*parent);
    if (!canonical_parent)
      return refuse(Kind::InvalidPath, path, "Cannot resolve parent directory: " + canonical_parent.error().text());
    resolved = fs::join(*canonical_parent, *name);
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
  const std::string name = text::utf8_lossy(input);
  // Step 1: character replacement, keeping the code points for the trims.
  std::vector<std::pair<UChar32, std::string_view>> chars;  // code point and its UTF-8 bytes
  static constexpr std::string_view kUnderscore = "_";
  for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    if (is_replaced_by_underscore(c))
      chars.emplace_back('_', kUnderscore);
    else
      chars.emplace_back(c, std::string_view(name).substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  // Steps 2 and 3: white space, then dots, from both ends.
  size_t begin = 0, end = chars.size();
  while (begin < end && u_isUWhiteSpace(chars[begin].first)) ++begin;
  while (end > begin && u_isUWhiteSpace(chars[end - 1].first)) --end;
  while (begin < end && chars[begin].first == '.') ++begin;
  while (end > begin && chars[end - 1].first == '.') --end;
  if (begin == end) return "unnamed";
  // Step 5: at most 200 bytes, cut at a character boundary.
  std::string out;
  for (size_t k = begin; k < end; ++k) {
    if (out.size() + chars[k].second.size() > 200) break;
    out.append(chars[k].second);
  }
  return out;
}

}  // namespace app_lib::utils
