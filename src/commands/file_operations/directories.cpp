#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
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

// The whole tree is walked by descriptor: the target's parent is reached from
// the workspace root one folder at a time without following links, each folder
// is opened relative to its parent's descriptor without following links, and
// its entries are removed relative to its own. A folder swapped for a link
// while the walk runs is then met as the link, which is removed itself.
//
// The walk enters only the folder that stood at a name when its parent was
// listed: an entry listed as something else that is a folder by now, or a
// folder that is not the one there then, ends the walk with nothing in it
// touched. Another process that moves folders in from outside the workspace
// cannot make the walk empty them. The listing's own numbers are no identity:
// overlays, btrfs subvolumes and FAT list numbers that are not the inodes their
// folders have. Nor does a folder's inode number last everywhere: overlays,
// FAT, exFAT and FUSE number a folder afresh once the kernel has dropped its
// inode, which memory pressure does at any moment. So each folder just listed
// is opened at once and held until the walk enters it, which keeps its inode
// and number in memory. Where the process cannot spare so many descriptors,
// the rest keep their status and their file handle, which on overlays outlasts
// the number. A mount point is never entered, since it can only be emptied.
//
// The folders still being emptied wait on the heap, and only the nearest few
// keep their descriptors, fewer when the process runs out of them, so neither
// the stack nor the open-file limit bounds the depth of a tree. An ancestor
// whose descriptor was given up is reopened through ".." when the walk climbs
// back to it, and must still be the folder it was: one moved to another parent
// meanwhile would lead the walk out of the tree. Its number has lasted, as the
// folder the walk is in keeps every folder above it in memory.

// Deep enough that ordinary trees never give up a descriptor.
constexpr size_t kOpenFolders = 32;
// Listed folders held open until the walk enters them: at most this many, and
// at most a quarter of the process's descriptors, which other commands share.
constexpr size_t kMostHeld = 1024;
constexpr rlim_t kHeldShare = 4;
// Attempts at one entry; only a concurrent swap makes a second.
constexpr int kRounds = 16;
// Listings are read straight into one buffer of the walk's, so a folder held
// open costs its descriptor and nothing more.
constexpr size_t kListingBuffer = 32 * 1024;
// AT_HANDLE_FID, newer than these headers: a handle that only tells files
// apart, which overlays give though they cannot be exported.
constexpr int kHandleToTellApart = 0x200;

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

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

struct Status {
  Identity id;
  bool is_folder = false;
  // Where the system does not say, a folder on another device than its parent counts as one.
  std::optional<bool> mount_root;
};

// Of the entry `name` of the folder open at `fd`, or with AT_EMPTY_PATH and ""
// of that folder itself; links and automount points are never followed.
IoResult<Status> status_at(int fd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &sx) != 0)
    return io_fail_errno();
  Status out{{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)}, S_ISDIR(sx.stx_mode), {}};
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) out.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return out;
}

IoResult<Status> status_of(int fd) { return status_at(fd, "", AT_EMPTY_PATH); }

// The file system's handle of what `status_at` with the same arguments
// describes, as bytes to compare; empty where it gives none.
std::string handle_at(int fd, const char* name, int flags) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, name, handle, &mount_id, flags | kHandleToTellApart) != 0) return {};
  return std::string(reinterpret_cast<const char*>(storage), sizeof(file_handle) + handle->handle_bytes);
}

std::string handle_of(int fd) { return handle_at(fd, "", AT_EMPTY_PATH); }

// What an attempt takes an entry for; the entry itself may disagree by the time
// it is removed.
enum class Looks { Folder, Other };

struct Entry {
  std::string name;
  // The folder that stood at the name right after the listing: only that one
  // is entered. None for the walk's target, which the path check vouched for.
  std::optional<Status> listed;
  // That folder, held open since the listing so that its number lasts; where
  // no descriptor could be spared, its handle instead, or nothing.
  Fd held;
  std::string handle;
  bool may_enter;  // a folder then, or the target
  Looks looks;     // what the next attempt takes it for
};

// A folder being emptied, one entry at a time.
struct Frame {
  Fd fd;  // given up while the folder is far above the walk's end
  std::vector<Entry> entries;
  Identity id;      // checked when the folder is reopened through ".."
  size_t next = 0;  // the entry being removed
  int round = 0;    // attempts at it so far

  void retry_as(Looks looks) {
    entries[next].looks = looks;
    ++round;
  }
};

// Why a walk ended without removing its folder.
struct TreeStop {
  // LeftTheWorkspace: a link on the way to the target, which the path check would refuse.
  enum class Why { Failed, LeftTheWorkspace, WorkspaceRoot } why;
  IoError cause;  // for Failed
};

using Walked = tl::expected<void, TreeStop>;

tl::unexpected<TreeStop> stop(IoError cause) {
  return tl::unexpected(TreeStop{TreeStop::Why::Failed, std::move(cause)});
}
tl::unexpected<TreeStop> stop_errno() { return stop(IoError::from_last_errno()); }
tl::unexpected<TreeStop> stop(TreeStop::Why why) { return tl::unexpected(TreeStop{why, IoError::from_errno(0)}); }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// How many listed folders a walk may hold open.
size_t held_folders_allowed() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMostHeld;
  return static_cast<size_t>(std::min<rlim_t>(kMostHeld, files.rlim_cur / kHeldShare));
}

class TreeRemoval {
 public:
  // `root` is the workspace root, which the walk never enters.
  explicit TreeRemoval(Identity root) : root_(root), most_held_(held_folders_allowed()), buffer_(kListingBuffer) {}

  // Removes the entry `name` of the folder open at `parent` and everything below it.
  Walked run(Fd parent, Identity parent_id, std::string name) {
    std::vector<Entry> only;
    only.push_back(Entry{std::move(name), std::nullopt, Fd{}, {}, true, Looks::Folder});
    stack_.push_back(Frame{std::move(parent), std::move(only), parent_id});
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
  Walked attempt() {
    Frame& top = stack_.back();
    if (top.round == kRounds) return stop(IoError::from_errno(EAGAIN));
    Entry& entry = top.entries[top.next];
    if (entry.looks == Looks::Other) {
      if (::unlinkat(top.fd.get(), entry.name.c_str(), 0) == 0 || errno == ENOENT) {
        advance(top);
        return {};
      }
      // A folder where the listing showed something else came from elsewhere.
      if (errno != EISDIR || !entry.may_enter) return stop_errno();
      top.retry_as(Looks::Folder);
      return {};
    }
    Fd folder;
    Status status;
    if (entry.held) {
      // The name must still lead to the folder held since the listing.
      auto now = status_at(top.fd.get(), entry.name.c_str(), 0);
      if (!now && now.error().code() == ENOENT) {
        advance(top);
        return {};
      }
      if (!now) return stop(now.error());
      if (!now->is_folder) {
        top.retry_as(Looks::Other);  // a link or a file stands there now
        return {};
      }
      if (now->id != entry.listed->id) return stop(IoError::from_errno(EAGAIN));
      folder = let_go(entry);
      status = *entry.listed;
    } else {
      folder = open_folder(top.fd.get(), entry.name.c_str(), O_NOFOLLOW);
      if (!folder) {
        if (errno == ENOENT) {
          advance(top);
          return {};
        }
        if (errno == ELOOP || errno == ENOTDIR) {
          top.retry_as(Looks::Other);
          return {};
        }
        // One that cannot be read may still be empty, and then needs no listing.
        const IoError unreadable = IoError::from_last_errno();
        if (::unlinkat(top.fd.get(), entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
          advance(top);
          return {};
        }
        return stop(unreadable);
      }
      auto opened = status_of(folder.get());
      if (!opened) return stop(opened.error());
      status = *opened;
      // Put there since the listing.
      if (entry.listed && !is_listed_folder(entry, folder.get(), status.id)) return stop(IoError::from_errno(EAGAIN));
    }
    if (status.id == root_) return stop(TreeStop::Why::WorkspaceRoot);
    if (status.mount_root.value_or(status.id.dev != top.id.dev)) return stop(IoError::from_errno(EBUSY));
    auto entries = read_listing(folder.get());
    if (!entries) return stop(entries.error());
    stack_.push_back(Frame{std::move(folder), std::move(*entries), status.id});
    give_up_far_ancestor();
    return {};
  }

  // Whether the folder open at `fd`, not held since the listing, is the one
  // listed: its number, or where that did not last, its handle tells.
  static bool is_listed_folder(const Entry& entry, int fd, Identity now) {
    const Identity then = entry.listed->id;
    if (now == then) return true;
    return now.dev == then.dev && !entry.handle.empty() && handle_of(fd) == entry.handle;
  }

  // Leaves the emptied top folder for its parent, which then removes it.
  Walked climb() {
    Frame& parent = stack_[stack_.size() - 2];
    if (!parent.fd)
      if (auto reopened = reopen(parent, stack_.back()); !reopened) return stop(reopened.error());
    stack_.pop_back();
    const Entry& entry = parent.entries[parent.next];
    if (::unlinkat(parent.fd.get(), entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      advance(parent);
      return {};
    }
    if (errno != ENOTDIR) return stop_errno();
    parent.retry_as(Looks::Other);
    return {};
  }

  // The folder's names, read whole so that removal cannot disturb the
  // enumeration, each folder among them taken hold of at once.
  IoResult<std::vector<Entry>> read_listing(int fd) {
    std::vector<Entry> entries;
    for (;;) {
      const ssize_t size = ::getdents64(fd, buffer_.data(), buffer_.size());
      // Removed by someone else since it was opened, so nothing is left in it.
      if (size < 0 && errno == ENOENT) return std::vector<Entry>{};
      if (size < 0) return io_fail_errno();
      if (size == 0) break;
      for (ssize_t at = 0; at < size;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Only an entry listed as a folder, or of a kind not given, may be one.
        const bool maybe_folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
        entries.push_back(Entry{std::string(name), std::nullopt, Fd{}, {}, maybe_folder, Looks::Other});
      }
    }
    bool may_hold = true;
    for (Entry& entry : entries)
      if (entry.may_enter)
        if (auto identified = identify(fd, entry, may_hold); !identified) return io_fail(identified.error());
    return entries;
  }

  // Learns whether the entry just listed in the folder open at `fd` is a
  // folder, and which: held open while descriptors can be spared, known by its
  // status and handle otherwise. One gone meanwhile, or no folder by now, is
  // never entered, whatever stands at its name later.
  IoResult<void> identify(int fd, Entry& entry, bool& may_hold) {
    if (may_hold && held_ < most_held_) {
      Fd held{::openat(fd, entry.name.c_str(), kFolderFlags | O_NOFOLLOW)};
      if (held) {
        auto status = status_of(held.get());
        if (!status) return io_fail(status.error());
        entry.listed = *status;
        entry.held = std::move(held);
        entry.looks = Looks::Folder;
        ++held_;
        return {};
      }
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        entry.may_enter = false;
        return {};
      }
      // Out of descriptors, or a folder that cannot be read: known by its status.
      if (errno == EMFILE || errno == ENFILE) may_hold = false;
    }
    auto status = status_at(fd, entry.name.c_str(), 0);
    if (!status && status.error().code() != ENOENT) return io_fail(status.error());
    entry.may_enter = status && status->is_folder;
    if (!entry.may_enter) return {};
    entry.listed = *status;
    entry.handle = handle_at(fd, entry.name.c_str(), 0);
    entry.looks = Looks::Folder;
    return {};
  }

  // On to the frame's next entry; the folder held for this one, if any, is let go.
  void advance(Frame& frame) {
    if (frame.entries[frame.next].held) let_go(frame.entries[frame.next]).reset();
    ++frame.next;
    frame.round = 0;
  }

  // The folder held for `entry`, no longer counted among the held ones.
  Fd let_go(Entry& entry) {
    --held_;
    return std::move(entry.held);
  }

  // Keeps the number of open folders bounded: the one just out of reach of the
  // window gives up its descriptor.
  void give_up_far_ancestor() {
    if (stack_.size() > kOpenFolders) stack_[stack_.size() - 1 - kOpenFolders].fd.reset();
  }

  // Opens a folder below `at`. When the process has no descriptor left, the
  // walk gives up one of its own and tries again.
  Fd open_folder(int at, const char* name, int flags) {
    for (;;) {
      Fd folder{::openat(at, name, kFolderFlags | flags)};
      if (folder || (errno != EMFILE && errno != ENFILE)) return folder;
      const int cause = errno;
      if (!give_up_descriptor()) {
        errno = cause;
        return folder;
      }
    }
  }

  // Closes one descriptor of the walk's, never the folder it is in: first the
  // farthest ancestor's, which is reopened on the way back, then the hold on
  // the listed folder to be entered last, which leaves its identity to its
  // number and handle.
  bool give_up_descriptor() {
    auto far = std::find_if(stack_.begin(), stack_.end() - 1, [](const Frame& f) { return bool(f.fd); });
    if (far != stack_.end() - 1) {
      far->fd.reset();
      return true;
    }
    for (Frame& frame : stack_)
      for (auto entry = frame.entries.rbegin(); entry != frame.entries.rend(); ++entry)
        if (entry->held) {
          entry->handle = handle_of(entry->held.get());
          let_go(*entry).reset();
          return true;
        }
    return false;
  }

  IoResult<void> reopen(Frame& parent, const Frame& child) {
    Fd up = open_folder(child.fd.get(), "..", 0);
    if (!up) return io_fail_errno();
    auto status = status_of(up.get());
    if (!status) return io_fail(status.error());
    // Moved to another parent while the walk ran; the same cause as swaps that keep coming.
    if (status->id != parent.id) return io_fail(IoError::from_errno(EAGAIN));
    parent.fd = std::move(up);
    return {};
  }

  Identity root_;
  size_t most_held_;
  size_t held_ = 0;  // listed folders held open
  std::vector<Frame> stack_;
  std::vector<char> buffer_;
};

// Opens the folder `name` of `parent` on the way to the target, refusing a link.
tl::expected<Fd, TreeStop> step_down(int parent, const char* name) {
  for (int round = 0; round < kRounds; ++round) {
    Fd folder{::openat(parent, name, kFolderFlags | O_NOFOLLOW)};
    if (folder) return folder;
    if (errno == ELOOP) return stop(TreeStop::Why::LeftTheWorkspace);
    if (errno != ENOTDIR) return stop_errno();
    // With O_DIRECTORY the system answers a link with ENOTDIR, so what stands
    // there is asked again; a folder back by now is opened once more.
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return stop_errno();
    if (S_ISLNK(st.st_mode)) return stop(TreeStop::Why::LeftTheWorkspace);
    if (!S_ISDIR(st.st_mode)) return stop(IoError::from_errno(ENOTDIR));
  }
  return stop(IoError::from_errno(EAGAIN));
}

// Removes `folder`, a canonical path below the canonical workspace root `root`,
// and everything in it. Its parent is reached from the root's descriptor, so a
// folder on the way swapped for a link since the path was checked cannot lead
// the walk out of the workspace.
Walked remove_tree(const std::string& root, const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return stop(IoError::nul_in_path());
  if (folder.size() <= root.size() || !utils::path_starts_with(folder, root))
    return stop(TreeStop::Why::LeftTheWorkspace);
  auto parent = step_down(AT_FDCWD, root.c_str());
  if (!parent) return tl::unexpected(parent.error());
  const auto root_status = status_of(parent->get());
  if (!root_status) return stop(root_status.error());
  // Every component below the root but the last, which is the target's name.
  std::string_view rest = std::string_view(folder).substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    auto below = step_down(parent->get(), std::string(rest.substr(0, slash)).c_str());
    if (!below) return tl::unexpected(below.error());
    *parent = std::move(*below);
    rest.remove_prefix(slash + 1);
  }
  const auto parent_status = status_of(parent->get());
  if (!parent_status) return stop(parent_status.error());
  return TreeRemoval(root_status->id).run(std::move(*parent), parent_status->id, std::string(rest));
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
    if (auto removed = remove_tree(*canonical_root, *folder); !removed) {
      switch (removed.error().why) {
        case TreeStop::Why::LeftTheWorkspace:
          return fail(std::string(detail::kSecurity) +
                      utils::ValidationError{utils::ValidationError::Kind::OutsideWorkspace, path, *root}.text());
        case TreeStop::Why::WorkspaceRoot:
          return fail("Cannot delete the workspace root directory");
        case TreeStop::Why::Failed:
          return fail(with_cause("Failed to delete directory recursively: ", removed.error().cause));
      }
    }
    log::info(detail::kTarget, "🗑️ Deleted directory (recursive): {}", text::quote_path(*folder));
  } else {
    if (auto removed = detail::remove_empty_directory(*folder); !removed)
      return fail(with_cause("Failed to delete directory: ", removed.error()));
    log::info(detail::kTarget, "🗑️ Deleted directory: {}", text::quote_path(*folder));
  }
  return {};
}

}  // namespace app_lib::commands::file_operations
