#include "commands/file_operations/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/file_operations/system_pages.h"
#include "commands/file_operations/tree_descriptors.h"
#include "utils/path_validation.h"

namespace app_lib::commands::file_operations::detail {
namespace {

// The whole tree is walked by descriptor: the target's parent is reached from
// the workspace root one folder at a time without following links, each folder
// is opened relative to its parent's descriptor without following links, and
// its entries are removed relative to its own. A folder swapped for a link
// while the walk runs is then met as the link, which is removed itself.
//
// A folder's names are read whole when the walk enters it, as `rm -rf` reads
// them, and the walk enters only folders that this listing showed, each name
// once. What comes into the folder later is never entered: found at the end,
// it is removed as it stands (a note, a link, an empty folder) or the delete
// stops with "Directory not empty". Another process that moves folders in
// from outside the workspace cannot make the walk empty them.
//
// Right after the listing the walk takes hold of as many of the folders it
// shows as it may keep open, and enters one of those only while its name
// still leads to it; a folder put in its place ends the walk. The listing's
// own numbers are no identity (overlays, btrfs subvolumes and FAT list
// numbers that are not the inodes of their folders), and an inode's number
// lasts only while something holds it (overlays, FAT, exFAT and FUSE number a
// folder afresh once memory pressure has dropped its inode), hence the holds,
// which last until the walk enters their folders. The folders beyond them are
// taken as they stand when the walk comes to them. A mount point is never
// entered, since it can only be emptied.
//
// A folder is first removed as it stands, which is all an empty one needs.
// Descriptors are shared with the other commands: a walk can always go on
// one folder at a time, and its holds and open ancestors take what the
// deletes may share (tree_descriptors.h), so a listing holds as many as the
// walk may keep open and no more.
//
// The folders still being emptied wait on the heap with the names of their
// folders not yet removed, and only the nearest few keep their descriptors, so
// neither the stack nor the open-file limit bounds the depth of a tree. An
// ancestor whose descriptor was given up is reopened through ".." when the
// walk climbs back to it, and must still be the folder it was: one moved to
// another parent meanwhile would lead the walk out of the tree. Its number has
// lasted, as the folder the walk is in keeps every folder above it in memory.

// Deep enough that ordinary trees never give up a descriptor.
constexpr size_t kOpenFolders = 32;
// Attempts at one entry, and listings of one folder that turned out not
// empty; only concurrent changes make a second.
constexpr int kRounds = 16;
// Room left for each read of a listing; more than the longest name FUSE passes on.
constexpr size_t kReadRoom = 32 * 1024;
// From this many names a folder's entries go in the order of their listed
// numbers: on ext4 that is the order of the inode table, which a big folder's
// hash order touches at random.
constexpr size_t kInodeOrderFrom = 8 * 1024;
// A walk whose folders kept this much of the heap gives back the free pages
// when done: small blocks go to the worker's arena, which keeps them.
constexpr size_t kTrimFrom = 1 << 20;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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
  // A folder with folders in it, as far as its link count tells.
  bool holds_folders = false;

  bool is_mount_below(const Identity& parent) const { return mount_root.value_or(id.dev != parent.dev); }
};

// Of the entry `name` of the folder open at `fd`, or with AT_EMPTY_PATH and ""
// of that folder itself; links and automount points are never followed.
IoResult<Status> status_at(int fd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_NLINK, &sx) !=
      0)
    return io_fail_errno();
  Status out{{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)}, S_ISDIR(sx.stx_mode)};
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) out.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Each folder inside adds a link; some file systems count nothing and answer 1.
  out.holds_folders = out.is_folder && (sx.stx_mask & STATX_NLINK) && sx.stx_nlink > 2;
  return out;
}

IoResult<Status> status_of(int fd) { return status_at(fd, "", AT_EMPTY_PATH); }

bool listed_as_folder(unsigned char type) { return type == DT_DIR || type == DT_UNKNOWN; }

// Removes the entry `name` of the folder open at `fd` as it stands, never
// entering it: an empty folder, or anything but a folder.
IoResult<void> remove_as_it_stands(int fd, const char* name, bool folder_first) {
  int flags = folder_first ? AT_REMOVEDIR : 0;
  for (int round = 0; round < kRounds; ++round, flags ^= AT_REMOVEDIR) {
    if (::unlinkat(fd, name, flags) == 0 || errno == ENOENT) return {};
    if (errno != (flags == AT_REMOVEDIR ? ENOTDIR : EISDIR)) return io_fail_errno();
  }
  return io_fail(IoError::from_errno(EAGAIN));
}

// The folder that stood at a listed name right after the listing, held since.
struct Held {
  Fd fd;
  Identity id;
  bool holds_folders = false;  // known not to be empty, so not worth removing as it stands
};

// A folder that the listing of its parent showed, or a name listed of a kind not given.
struct Pending {
  static constexpr uint32_t kNotHeld = UINT32_MAX;
  uint32_t name;              // where its name starts in the frame's names
  uint32_t held = kNotHeld;  // its hold among the frame's, where the walk could take one
};

// A folder being emptied: the folders its listing showed, one at a time.
struct Frame {
  Fd fd;        // given up while the folder is far above the walk's end
  Identity id;  // checked when the folder is reopened through ".."
  PagedVector<char> names;       // of the folders below, each ended by a NUL
  PagedVector<Pending> folders;  // in the order the walk takes them
  std::vector<Held> holds;       // of the first of them
  size_t next = 0;               // the folder being removed
  int round = 0;                 // attempts at it so far
  bool entered = false;          // it was entered, and something else stands at its name now
  int listings_again = 0;        // for being found not empty

  const char* name_of(const Pending& folder) const { return names.data() + folder.name; }
  Held* hold_of(const Pending& folder) {
    return folder.held == Pending::kNotHeld || !holds[folder.held].fd ? nullptr : &holds[folder.held];
  }
  size_t bytes() const {
    return names.capacity() + folders.capacity() * sizeof(Pending) + holds.capacity() * sizeof(Held);
  }
};

using Walked = tl::expected<void, TreeStop>;

tl::unexpected<TreeStop> stop(IoError cause) {
  return tl::unexpected(TreeStop{TreeStop::Why::Failed, std::move(cause)});
}
tl::unexpected<TreeStop> stop_errno() { return stop(IoError::from_last_errno()); }
tl::unexpected<TreeStop> stop_with(int code) { return stop(IoError::from_errno(code)); }
tl::unexpected<TreeStop> stop(TreeStop::Why why) { return tl::unexpected(TreeStop{why, IoError::from_errno(0)}); }

class TreeRemoval {
 public:
  // Waits until the deletes in flight leave this one its own descriptors.
  TreeRemoval() = default;

  // Removes the folder `folder` below the workspace root `root` and everything in it.
  Walked run(const std::string& root, const std::string& folder) {
    auto parent = open_folder(AT_FDCWD, root.c_str());
    if (!parent) return tl::unexpected(parent.error());
    auto root_status = status_of(parent->get());
    if (!root_status) return stop(root_status.error());
    root_ = root_status->id;
    // Every component below the root but the last, which is the target's name.
    std::string_view rest = std::string_view(folder).substr(root.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      auto below = open_folder(parent->get(), std::string(rest.substr(0, slash)).c_str());
      if (!below) return tl::unexpected(below.error());
      *parent = std::move(*below);
      rest.remove_prefix(slash + 1);
    }
    const auto parent_status = status_of(parent->get());
    if (!parent_status) return stop(parent_status.error());
    Frame bottom{std::move(*parent), parent_status->id};
    bottom.names.assign(rest.begin(), rest.end());
    bottom.names.push_back('\0');
    bottom.folders.push_back(Pending{0});
    stack_.push_back(std::move(bottom));
    for (;;) {
      const Frame& top = stack_.back();
      Walked stepped;
      if (top.next < top.folders.size())
        stepped = attempt();
      else if (stack_.size() == 1)
        return {};
      else
        stepped = climb();
      if (!stepped) return stepped;
    }
  }

  // Whether the walk kept enough of the heap to be worth giving back.
  bool kept_much() const { return most_kept_ >= kTrimFrom; }

 private:
  // One round at the top folder's current entry. An empty folder is removed
  // as it stands; any other is entered, and removed once the walk climbs back
  // out of it.
  Walked attempt() {
    Frame& top = stack_.back();
    if (top.round++ == kRounds) return stop_with(EAGAIN);
    Pending& entry = top.folders[top.next];
    const char* name = top.name_of(entry);
    Held* held = top.hold_of(entry);
    int as_it_stands = ENOTEMPTY;
    if (!held || !held->holds_folders) {
      if (::unlinkat(top.fd.get(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) return advance(top);
      if (errno == ENOTDIR) {
        // A link or a file now, or an entry listed of a kind not given.
        if (::unlinkat(top.fd.get(), name, 0) == 0 || errno == ENOENT) return advance(top);
        if (errno == EISDIR) return {};  // a folder again: once more
        return stop_errno();
      }
      as_it_stands = errno;  // not empty, a mount point, or refused: what entering tells
    }
    if (held) held->holds_folders = false;
    // What stands where a folder the walk emptied was is no part of the tree.
    if (top.entered) return stop_with(as_it_stands);
    Fd folder;
    Status status;
    if (held) {
      // The name must still lead to the folder held since the listing.
      auto now = status_at(top.fd.get(), name, 0);
      if (!now && now.error().code() == ENOENT) return advance(top);
      if (!now) return stop(now.error());
      if (!now->is_folder) return {};  // a link or a file stands there now, removed next round
      if (now->id != held->id) return stop_with(EAGAIN);
      folder = std::move(held->fd);
      status = *now;
    } else {
      auto opened = open_next(top.fd.get(), name, O_NOFOLLOW);
      if (!opened) {
        if (errno == ENOENT) return advance(top);
        if (errno == ELOOP || errno == ENOTDIR) return {};  // no folder by now, removed next round
        return stop_errno();  // one it may not read, with entries
      }
      auto now = status_of(opened->get());
      if (!now) return stop(now.error());
      folder = std::move(*opened);
      status = *now;
    }
    if (auto may = may_enter(status, top.id); !may) return may;
    stack_.push_back(Frame{std::move(folder), status.id});
    // The folder left is an ancestor now, kept open only with a permit of its own.
    while (!descriptors_.room_for_next())
      if (!descriptors_.take() && !give_up_descriptor()) break;
    if (stack_.size() > kOpenFolders) stack_[stack_.size() - 1 - kOpenFolders].fd.reset();
    return list(stack_.back());
  }

  // The walk never enters the workspace root, nor a mount point, which it could only empty.
  Walked may_enter(const Status& folder, const Identity& parent) const {
    if (folder.id == root_) return stop(TreeStop::Why::WorkspaceRoot);
    if (folder.is_mount_below(parent)) return stop_with(EBUSY);
    return {};
  }

  // Reads the whole listing of the folder just entered, each name once: takes
  // hold of the folders it shows while the walk may, removes everything else,
  // and keeps the folders' names for the walk to enter in turn.
  Walked list(Frame& frame) {
    if (auto read = read_listing(frame.fd.get(), Order::Walk); !read) return stop(read.error());
    size_t folders = 0, bytes = 0;
    for (const auto& entry : listed_)
      if (listed_as_folder(record(entry)->d_type)) {
        ++folders;
        bytes += std::strlen(record(entry)->d_name) + 1;
      }
    frame.folders.reserve(folders);
    frame.names.reserve(bytes);
    for (const auto& entry : listed_) {
      const dirent64* listed = record(entry);
      if (!listed_as_folder(listed->d_type)) continue;
      frame.folders.push_back(Pending{static_cast<uint32_t>(frame.names.size())});
      frame.names.insert(frame.names.end(), listed->d_name, listed->d_name + std::strlen(listed->d_name) + 1);
    }
    if (auto held = hold(frame); !held) return held;
    for (const auto& entry : listed_) {
      const dirent64* listed = record(entry);
      if (listed_as_folder(listed->d_type)) continue;
      // A folder where the listing showed something else came from elsewhere.
      if (::unlinkat(frame.fd.get(), listed->d_name, 0) != 0 && errno != ENOENT) return stop_errno();
    }
    kept_ += frame.bytes();
    most_kept_ = std::max(most_kept_, kept_);
    return {};
  }

  // Takes hold of the folders the frame's listing showed, as many as the walk
  // may keep open: at most half of what the deletes have spare.
  Walked hold(Frame& frame) {
    const size_t allowance = std::min((Descriptors::spare() + 1) / 2, frame.folders.size());
    frame.holds.reserve(allowance);
    for (size_t i = 0; i < allowance; ++i) {
      if (!descriptors_.room_beside()) break;
      Pending& folder = frame.folders[i];
      const int fd = ::openat(frame.fd.get(), frame.name_of(folder), kFolderFlags | O_NOFOLLOW);
      if (fd < 0) {
        const int cause = errno;
        descriptors_.settle();
        // None left: the rest are taken as they stand when the walk comes to them.
        if (cause == EMFILE || cause == ENFILE) break;
        continue;  // gone, no folder, or one it may not read: met again in turn
      }
      Fd held(fd, &descriptors_);
      auto status = status_of(fd);
      if (!status) return stop(status.error());
      // Refused before anything in the folder goes.
      if (auto may = may_enter(*status, frame.id); !may) return may;
      folder.held = static_cast<uint32_t>(frame.holds.size());
      frame.holds.push_back(Held{std::move(held), status->id, status->holds_folders});
    }
    descriptors_.settle();
    return {};
  }

  // Removes the emptied top folder from its parent, or where it is not empty
  // after all, removes what came into it since its listing.
  Walked climb() {
    Frame& parent = stack_[stack_.size() - 2];
    Frame& child = stack_.back();
    if (!parent.fd)
      if (auto reopened = reopen(parent, child); !reopened) return stop(reopened.error());
    const char* name = parent.name_of(parent.folders[parent.next]);
    if (::unlinkat(parent.fd.get(), name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
      pop();
      return advance(parent);
    }
    const int cause = errno;
    if ((cause == ENOTEMPTY || cause == EEXIST) && child.listings_again < kRounds && leads_to(parent, name, child.id)) {
      ++child.listings_again;
      return list_again(child);
    }
    pop();
    if (cause != ENOTDIR) return stop_with(cause);
    parent.entered = true;  // whatever stands at the name is removed as it stands, never entered
    return {};
  }

  // Lists a folder found not empty once emptied: what it shows now came since
  // the walk entered it, or was never listed, and is never entered.
  Walked list_again(Frame& frame) {
    if (::lseek(frame.fd.get(), 0, SEEK_SET) < 0) return stop_errno();
    if (auto read = read_listing(frame.fd.get(), Order::Listing); !read) return stop(read.error());
    for (const auto& entry : listed_) {
      const dirent64* listed = record(entry);
      if (auto removed = remove_as_it_stands(frame.fd.get(), listed->d_name, listed_as_folder(listed->d_type));
          !removed)
        return stop(removed.error());
    }
    return {};
  }

  // A name in a listing: where its record starts in the buffer, and what
  // orders it.
  struct Listed {
    uint64_t key;
    uint32_t at;
    bool operator<(const Listed& other) const { return key != other.key ? key < other.key : at < other.at; }
  };

  const dirent64* record(const Listed& entry) const { return record(entry.at); }
  const dirent64* record(uint32_t at) const { return reinterpret_cast<const dirent64*>(buffer_.data() + at); }

  // The order the walk takes a listing's names in, or the listing's own.
  enum class Order { Walk, Listing };

  // Reads the listing of the folder open at `fd` into the walk's buffer, and
  // its names but "." and ".." into `listed_`, each once.
  IoResult<void> read_listing(int fd, Order order) {
    size_t used = 0;
    int reads = 0;
    for (;; ++reads) {
      if (buffer_.size() - used < kReadRoom && !buffer_.grow(used + kReadRoom))
        return io_fail(IoError::from_errno(ENOMEM));
      const ssize_t size = ::getdents64(fd, buffer_.data() + used, buffer_.size() - used);
      // Removed by someone else since it was opened, so nothing is left in it.
      if (size < 0 && errno != ENOENT) return io_fail_errno();
      if (size <= 0) break;
      used += static_cast<size_t>(size);
    }
    const auto is_dot = [](const dirent64* listed) {
      const char* name = listed->d_name;
      return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    };
    size_t count = 0;
    for (size_t at = 0; at < used; at += record(static_cast<uint32_t>(at))->d_reclen)
      count += !is_dot(record(static_cast<uint32_t>(at)));
    listed_.clear();
    listed_.reserve(count);
    for (size_t at = 0; at < used; at += record(static_cast<uint32_t>(at))->d_reclen)
      if (!is_dot(record(static_cast<uint32_t>(at)))) listed_.push_back(Listed{at, static_cast<uint32_t>(at)});
    if (order == Order::Listing) return {};
    // One read runs under the folder's lock, which every change to the folder
    // takes too, so only a listing read in parts may show a name twice.
    const bool in_parts = reads > 1, by_number = listed_.size() >= kInodeOrderFrom;
    if (in_parts) drop_repeated_names();
    // From kInodeOrderFrom names on, by listed number; the listing's order otherwise.
    if (in_parts || by_number) {
      for (auto& entry : listed_) entry.key = by_number ? record(entry)->d_ino : entry.at;
      std::sort(listed_.begin(), listed_.end());
    }
    return {};
  }

  // A listing read while the folder changes may show a name twice; only its
  // first showing counts. Leaves the names in no particular order.
  void drop_repeated_names() {
    const auto name = [this](const Listed& entry) { return std::string_view(record(entry)->d_name); };
    for (auto& entry : listed_) entry.key = std::hash<std::string_view>{}(name(entry));
    std::sort(listed_.begin(), listed_.end());
    size_t kept = 0;
    for (size_t i = 0; i < listed_.size(); ++i) {
      bool repeated = false;
      for (size_t first = kept; first-- > 0 && listed_[first].key == listed_[i].key;)
        if ((repeated = name(listed_[first]) == name(listed_[i]))) break;
      if (!repeated) listed_[kept++] = listed_[i];
    }
    listed_.resize(kept);
  }

  void pop() {
    kept_ -= stack_.back().bytes();
    stack_.pop_back();
  }

  static bool leads_to(const Frame& parent, const char* name, Identity folder) {
    auto status = status_at(parent.fd.get(), name, 0);
    return status && status->is_folder && status->id == folder;
  }

  // On to the frame's next entry; the folder held for this one, if any, is let go.
  static Walked advance(Frame& frame) {
    if (Held* held = frame.hold_of(frame.folders[frame.next])) held->fd.reset();
    ++frame.next;
    frame.round = 0;
    frame.entered = false;
    return {};
  }

  // Opens the folder `name` below `at` for the walk to go into, making room
  // among its descriptors when the process has none left, and waiting for
  // other deletes to give some back when it has nothing of its own to give up.
  IoResult<Fd> open_next(int at, const char* name, int flags) {
    for (;;) {
      const int fd = ::openat(at, name, kFolderFlags | flags);
      if (fd >= 0) return Fd(fd, &descriptors_);
      const int cause = errno;
      if ((cause != EMFILE && cause != ENFILE) ||
          !(give_up_descriptor() || descriptors_.wait_for_others())) {
        errno = cause;
        return io_fail(IoError::from_errno(cause));
      }
    }
  }

  // Opens the folder `name` below `at` on the way to the target, refusing a
  // link, which the path check would.
  tl::expected<Fd, TreeStop> open_folder(int at, const char* name) {
    for (int round = 0; round < kRounds; ++round) {
      auto folder = open_next(at, name, O_NOFOLLOW);
      if (folder) return std::move(*folder);
      if (errno == ELOOP) return stop(TreeStop::Why::LeftTheWorkspace);
      if (errno != ENOTDIR) return stop_errno();
      // With O_DIRECTORY the system answers a link with ENOTDIR, so what stands
      // there is asked again; a folder back by now is opened once more.
      struct stat st {};
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return stop_errno();
      if (S_ISLNK(st.st_mode)) return stop(TreeStop::Why::LeftTheWorkspace);
      if (!S_ISDIR(st.st_mode)) return stop_with(ENOTDIR);
    }
    return stop_with(EAGAIN);
  }

  // Closes the descriptor of the farthest ancestor that keeps one, never the
  // folder the walk is in; it is reopened on the way back.
  bool give_up_descriptor() {
    if (stack_.size() < 2) return false;
    // The frames that keep a descriptor are always the nearest ones.
    size_t far = stack_.size() - 1;
    while (far > 0 && stack_[far - 1].fd) --far;
    if (far == stack_.size() - 1) return false;
    stack_[far].fd.reset();
    return true;
  }

  IoResult<void> reopen(Frame& parent, const Frame& child) {
    auto up = open_next(child.fd.get(), "..", 0);
    if (!up) return io_fail(up.error());
    auto status = status_of(up->get());
    if (!status) return io_fail(status.error());
    // Moved to another parent while the walk ran; the same cause as swaps that keep coming.
    if (status->id != parent.id) return io_fail(IoError::from_errno(EAGAIN));
    parent.fd = std::move(*up);
    return {};
  }

  Descriptors descriptors_;  // outlives every descriptor below
  Identity root_;            // the workspace root, which the walk never enters
  std::vector<Frame> stack_;
  PagedBuffer buffer_;            // the listing read last
  PagedVector<Listed> listed_;   // its names
  size_t kept_ = 0;              // what the frames hold on the heap
  size_t most_kept_ = 0;         // the most they held at once
};

}  // namespace

// The target's parent is reached from the root's descriptor, so a folder on
// the way swapped for a link since the path was checked cannot lead the walk
// out of the workspace.
tl::expected<void, TreeStop> remove_tree(const std::string& root, const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return stop(IoError::nul_in_path());
  if (folder.size() <= root.size() || !utils::path_starts_with(folder, root))
    return stop(TreeStop::Why::LeftTheWorkspace);
  bool kept_much = false;
  tl::expected<void, TreeStop> removed;
  {
    TreeRemoval walk;
    removed = walk.run(root, folder);
    kept_much = walk.kept_much();
  }
  if (kept_much) ::malloc_trim(0);
  return removed;
}

}  // namespace app_lib::commands::file_operations::detail
