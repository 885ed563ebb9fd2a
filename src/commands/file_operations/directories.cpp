#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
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
//
// The folders still being emptied wait on the heap, and only the nearest few
// keep their descriptors, so neither the stack nor the open-file limit bounds
// the depth of a tree. An ancestor whose descriptor was given up is reopened
// through ".." when the walk climbs back to it, and must still be the folder it
// was: one moved to another parent meanwhile would lead the walk out of the tree.

// Deep enough that ordinary trees never give up a descriptor.
constexpr size_t kOpenFolders = 32;
// Attempts at one entry; only a concurrent swap makes a second.
constexpr int kRounds = 16;
// Listings are read straight into one buffer of the walk's, so a folder held
// open costs its descriptor and nothing more.
constexpr size_t kListingBuffer = 32 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// What the listing's type says an entry is; the entry itself may disagree by
// the time it is removed.
enum class Looks { Folder, Other };

struct Entry {
  std::string name;
  Looks looks;
};

// A folder being emptied, one entry at a time.
struct Frame {
  Fd fd;  // given up while the folder is far above the walk's end
  std::vector<Entry> entries;
  size_t next = 0;  // the entry being removed
  int round = 0;    // attempts at it so far
  // The folder's identity, noted when its descriptor is given up.
  dev_t dev = 0;
  ino_t ino = 0;

  void advance() {
    ++next;
    round = 0;
  }
  void retry_as(Looks looks) {
    entries[next].looks = looks;
    ++round;
  }
};

// The folder's names, read whole so that removal cannot disturb the enumeration.
IoResult<std::vector<Entry>> read_listing(int fd, std::vector<char>& buffer) {
  std::vector<Entry> entries;
  for (;;) {
    const ssize_t size = ::getdents64(fd, buffer.data(), buffer.size());
    if (size < 0) return io_fail_errno();
    if (size == 0) return entries;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const bool folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
      entries.push_back(Entry{std::string(name), folder ? Looks::Folder : Looks::Other});
    }
  }
}

class TreeRemoval {
 public:
  TreeRemoval() : buffer_(kListingBuffer) {}

  // Removes the entry `name` of the folder open at `parent` and everything below it.
  IoResult<void> run(Fd parent, std::string name) {
    std::vector<Entry> only;
    only.push_back(Entry{std::move(name), Looks::Folder});
    stack_.push_back(Frame{std::move(parent), std::move(only)});
    for (;;) {
      const Frame& top = stack_.back();
      const bool emptied = top.next == top.entries.size();
      if (emptied && stack_.size() == 1) return {};
      if (auto stepped = emptied ? climb() : attempt(); !stepped) return stepped;
    }
  }

 private:
  // One round at the top folder's current entry, met as it is now. A folder is
  // entered here and removed once the walk climbs back out of it.
  IoResult<void> attempt() {
    Frame& top = stack_.back();
    if (top.round == kRounds) return io_fail(IoError::from_errno(EAGAIN));
    const Entry& entry = top.entries[top.next];
    if (entry.looks == Looks::Other) {
      if (::unlinkat(top.fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) {
        top.advance();
        return {};
      }
      if (errno != EISDIR) return io_fail_errno();
      top.retry_as(Looks::Folder);
      return {};
    }
    Fd folder{::openat(top.fd.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!folder) {
      if (errno == ENOENT) {
        top.advance();
        return {};
      }
      if (errno != ELOOP && errno != ENOTDIR) return io_fail_errno();
      top.retry_as(Looks::Other);  // a link or a file stands there now
      return {};
    }
    auto entries = read_listing(folder.get(), buffer_);
    if (!entries) return io_fail(entries.error());
    stack_.push_back(Frame{std::move(folder), std::move(*entries)});
    return give_up_far_ancestor();
  }

  // Leaves the emptied top folder for its parent, which then removes it.
  IoResult<void> climb() {
    Frame& parent = stack_[stack_.size() - 2];
    if (!parent.fd)
      if (auto reopened = reopen(parent, stack_.back()); !reopened) return reopened;
    stack_.pop_back();
    const Entry& entry = parent.entries[parent.next];
    if (::unlinkat(parent.fd.get(), entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      parent.advance();
      return {};
    }
    if (errno != ENOTDIR) return io_fail_errno();
    parent.retry_as(Looks::Other);
    return {};
  }

  // Keeps the number of open folders bounded: the one just out of reach of the
  // window gives up its descriptor, noting what it is for the reopening.
  IoResult<void> give_up_far_ancestor() {
    if (stack_.size() <= kOpenFolders) return {};
    Frame& far = stack_[stack_.size() - 1 - kOpenFolders];
    if (!far.fd) return {};
    struct stat st {};
    if (::fstat(far.fd.get(), &st) != 0) return io_fail_errno();
    far.dev = st.st_dev;
    far.ino = st.st_ino;
    far.fd.reset();
    return {};
  }

  static IoResult<void> reopen(Frame& parent, const Frame& child) {
    Fd up{::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!up) return io_fail_errno();
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) return io_fail_errno();
    // Moved to another parent while the walk ran; the same cause as swaps that keep coming.
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) return io_fail(IoError::from_errno(EAGAIN));
    parent.fd = std::move(up);
    return {};
  }

  std::vector<Frame> stack_;
  std::vector<char> buffer_;
};

IoResult<void> remove_tree(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return io_fail(IoError::nul_in_path());
  const auto up = fs::parent(folder);
  const auto name = fs::file_name(folder);
  if (!up || !name) return io_fail(IoError::from_errno(EINVAL));
  const std::string parent = up->empty() ? "." : *up;
  Fd parent_fd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!parent_fd) return io_fail_errno();
  return TreeRemoval().run(std::move(parent_fd), *name);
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
