#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/file_operations/file_operations.h"
#include "commands/file_operations/frame.h"
#include "commands/file_operations/internal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"

namespace app_lib::commands::file_operations {
namespace {

// The whole tree is walked by descriptor: each folder is opened relative to its
// parent's descriptor without following links, and its entries are removed
// relative to its own. A folder swapped for a link while the walk runs is then
// met as the link, which is removed itself; nothing outside the tree is reached.

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

IoResult<void> remove_entry(int parent_fd, const std::string& name, bool looks_like_folder);

// Removes everything inside the folder open at `fd` (taken over).
IoResult<void> remove_contents(int fd) {
  fs::DirHandle dir(::fdopendir(fd));
  if (!dir) {
    IoError e = IoError::from_last_errno();
    ::close(fd);
    return io_fail(e);
  }
  // Read the whole listing before removing, so removal cannot disturb the enumeration.
  std::vector<std::pair<std::string, bool>> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return io_fail_errno();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(std::string(name), entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
  }
  for (const auto& [name, looks_like_folder] : names)
    if (auto removed = remove_entry(::dirfd(dir.get()), name, looks_like_folder); !removed) return removed;
  return {};
}

IoResult<void> remove_entry(int parent_fd, const std::string& name, bool looks_like_folder) {
  // Each round meets the entry as it is now; only a concurrent swap makes a second round.
  for (int round = 0; round < 16; ++round) {
    if (!looks_like_folder) {
      if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      if (errno != EISDIR) return io_fail_errno();
      looks_like_folder = true;
      continue;
    }
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      if (errno != ELOOP && errno != ENOTDIR) return io_fail_errno();
      looks_like_folder = false;  // a link or a file stands there now
      continue;
    }
    if (auto emptied = remove_contents(fd); !emptied) return emptied;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTDIR) return io_fail_errno();
    looks_like_folder = false;
  }
  return io_fail(IoError::from_errno(EAGAIN));
}

IoResult<void> remove_tree(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return io_fail(IoError::nul_in_path());
  const auto up = fs::parent(folder);
  const auto name = fs::file_name(folder);
  if (!up || !name) return io_fail(IoError::from_errno(EINVAL));
  const std::string parent = up->empty() ? "." : *up;
  Fd parent_fd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (parent_fd.fd < 0) return io_fail_errno();
  return remove_entry(parent_fd.fd, *name, true);
}

}  // namespace

Result<void> rename_directory(AppState& state, const std::string& old_path, const std::string& new_path) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto from = detail::confirmed(utils::validate_directory_path(old_path, *root, utils::MustExist::Yes),
                                detail::kSecuritySource);
  if (!from) return fail(from.error());
  auto to = detail::confirmed(utils::validate_path_within_workspace(new_path, *root), detail::kSecurityDestination);
  if (!to) return fail(to.error());
  if (auto renamed = detail::rename_path(*from, *to); !renamed)
    return fail(with_cause("Failed to rename directory: ", renamed.error()));
  log::info(detail::kTarget, "✅ Renamed directory: {} → {}", text::quote_path(*from), text::quote_path(*to));
  return {};
}

Result<void> delete_directory(AppState& state, const std::string& path, bool recursive) {
  auto root = state.get_workspace_path();
  if (!root) return fail(root.error());
  auto folder =
      detail::confirmed(utils::validate_directory_path(path, *root, utils::MustExist::Yes), detail::kSecurity);
  if (!folder) return fail(folder.error());
  const auto canonical_root = fs::canonicalize(*root);
  if (!canonical_root) return fail("Invalid workspace");
  if (*folder == *canonical_root) return fail("Cannot delete the workspace root directory");
  if (recursive) {
    if (auto removed = remove_tree(*folder); !removed)
      return fail(with_cause("Failed to delete directory recursively: ", removed.error()));
    log::info(detail::kTarget, "🗑️ Deleted directory (recursive): {}", text::quote_path(*folder));
  } else {
    if (auto removed = detail::remove_empty_directory(*folder); !removed)
      return fail(with_cause("Failed to delete directory: ", removed.error()));
    log::info(detail::kTarget, "🗑️ Deleted directory: {}", text::quote_path(*folder));
  }
  return {};
}

}  // namespace app_lib::commands::file_operations
