#include "commands/file_operations/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/path_validation.h"

namespace app_lib::commands::file_operations::detail {
namespace {

// The whole tree is walked by descriptor: the target's parent is reached from
// the workspace root one folder at a time without following links, each folder
// is opened relative to its parent's descriptor without following links, and
// its entries are removed relative to its own. A folder swapped for a link
// while the walk runs is then met as the link, which is removed itself.
//
// The walk enters only the folder that stood at a name when the listing showed
// it: each folder is opened right after the listing that shows it and held
// until the walk enters it, an entry listed as something else that is a folder
// by now ends the walk, and so does a name that no longer leads to the held
// folder. Another process that moves folders in from outside the workspace
// cannot make the walk empty them. The listing's own numbers are no identity
// (overlays, btrfs subvolumes and FAT list numbers that are not the inodes of
// their folders), and an inode's number lasts only while something holds it
// (overlays, FAT, exFAT and FUSE number a folder afresh once memory pressure
// has dropped its inode), hence the holds. A mount point is never entered,
// since it can only be emptied.
//
// Holds cost descriptors, which the other commands need too, so a listing is
// read in parts: as far as the walk may hold the folders it shows, then on
// from there once those are gone. Each walk keeps two descriptors of its own,
// enough to go on one folder at a time, and takes any more from a share that
// all the deletes in the process hold together, one listing at most half of
// what is spare, so that deletes running together all go on. A hold the walk
// has to give up leaves its folder to a later listing. Reading on after
// removing what was read has given every remaining name on every file system
// tried, but nothing promises it, so a folder that is not empty at the end is
// listed again.
//
// The folders still being emptied wait on the heap, and only the nearest few
// keep their descriptors, so neither the stack nor the open-file limit bounds
// the depth of a tree. An ancestor whose descriptor was given up is reopened
// through ".." when the walk climbs back to it, and must still be the folder
// it was: one moved to another parent meanwhile would lead the walk out of the
// tree. Its number has lasted, as the folder the walk is in keeps every folder
// above it in memory.

// Deep enough that ordinary trees never give up a descriptor.
constexpr size_t kOpenFolders = 32;
// The folder a walk is in and one more, which it may always have open.
constexpr size_t kOwnDescriptors = 2;
// What the deletes in flight hold beyond their own, together: at most this
// many and a quarter of the open-file limit.
constexpr size_t kMostShared = 4096;
constexpr rlim_t kSharedPart = 4;
// Attempts at one entry, and listings of one folder that turned out not
// empty; only concurrent changes make a second.
constexpr int kRounds = 16;
// Listings are read straight into one buffer of the walk's; a short read
// where only a few folders may be held wastes less of what it reads, and
// still has room for the longest name FUSE passes on.
constexpr size_t kListingBuffer = 32 * 1024;
constexpr size_t kSmallestRead = 4096;
constexpr size_t kReadPerFolder = 64;
// Names taken from one listing before the walk removes them.
constexpr size_t kMostNames = 16 * 1024;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The descriptors the deletes in flight hold beyond their own.
std::atomic<size_t> shared_in_use{0};

size_t shared_capacity() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMostShared;
  return static_cast<size_t>(std::min<rlim_t>(kMostShared, files.rlim_cur / kSharedPart));
}

// The descriptors of one walk: its own, and beyond them some of the share,
// claimed one at a time and given back as they close.
class Descriptors {
 public:
  explicit Descriptors(size_t capacity) : capacity_(capacity) {}
  ~Descriptors() { shared_in_use.fetch_sub(shared(), std::memory_order_relaxed); }
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  // Room for one more descriptor; false when the share is all in use.
  bool take() {
    if (count_ < kOwnDescriptors) {
      ++count_;
      return true;
    }
    for (size_t used = shared_in_use.load(std::memory_order_relaxed); used < capacity_;)
      if (shared_in_use.compare_exchange_weak(used, used + 1, std::memory_order_relaxed)) {
        ++count_;
        return true;
      }
    return false;
  }

  void give_back() {
    if (count_-- > kOwnDescriptors) shared_in_use.fetch_sub(1, std::memory_order_relaxed);
  }

  // How many folders the next listing may hold: what is left of the walk's
  // own and half of the spare share.
  size_t spare() const {
    const size_t own = count_ < kOwnDescriptors ? kOwnDescriptors - count_ : 0;
    const size_t used = shared_in_use.load(std::memory_order_relaxed);
    return own + (used < capacity_ ? (capacity_ - used + 1) / 2 : 0);
  }

 private:
  // Of the walk's descriptors, those taken from the share.
  size_t shared() const { return count_ > kOwnDescriptors ? count_ - kOwnDescriptors : 0; }

  const size_t capacity_;
  size_t count_ = 0;  // open, or about to be
};

// A descriptor, counted among a walk's descriptors while open where it has an owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd, Descriptors* owner = nullptr) : fd_(fd), owner_(owner) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), owner_(other.owner_) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      owner_ = other.owner_;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (owner_) owner_->give_back();
  }

 private:
  int fd_ = -1;
  Descriptors* owner_ = nullptr;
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

// What an attempt takes an entry for; the entry itself may disagree by the time
// it is removed. Later: left to a later listing.
enum class Looks { Folder, Other, Later };

struct Entry {
  std::string name;
  // The folder that stood at the name right after the listing: only that one
  // is entered. None for the walk's target, which the path check vouched for.
  std::optional<Status> listed;
  Fd held;     // that folder, held open since; none where it cannot be read
  bool may_enter;  // a folder then, or the target
  Looks looks;     // what the next attempt takes it for
};

// A folder being emptied, one part of its listing at a time.
struct Frame {
  Fd fd;                   // given up while the folder is far above the walk's end
  Identity id;                 // checked when the folder is reopened through ".."
  std::vector<Entry> entries;  // the part read last
  size_t next = 0;             // the entry being removed
  int round = 0;               // attempts at it so far
  off_t resume = 0;            // where the listing goes on
  bool read_to_end = false;
  bool read_again = false;  // from the start, for what a part left out
  int listings_again = 0;   // for being found not empty

  void retry_as(Looks looks) {
    entries[next].looks = looks;
    ++round;
  }
};

using Walked = tl::expected<void, TreeStop>;

tl::unexpected<TreeStop> stop(IoError cause) {
  return tl::unexpected(TreeStop{TreeStop::Why::Failed, std::move(cause)});
}
tl::unexpected<TreeStop> stop_errno() { return stop(IoError::from_last_errno()); }
tl::unexpected<TreeStop> stop(TreeStop::Why why) { return tl::unexpected(TreeStop{why, IoError::from_errno(0)}); }

class TreeRemoval {
 public:
  // `root` is the workspace root, which the walk never enters.
  explicit TreeRemoval(Identity root) : root_(root), descriptors_(shared_capacity()), buffer_(kListingBuffer) {}

  // Removes the entry `name` of the folder open at `parent` and everything below it.
  Walked run(Fd parent, Identity parent_id, std::string name) {
    descriptors_.take();
    Frame bottom{Fd(parent.release(), &descriptors_), parent_id};
    bottom.entries.push_back(Entry{std::move(name), std::nullopt, {}, true, Looks::Folder});
    bottom.read_to_end = true;
    stack_.push_back(std::move(bottom));
    for (;;) {
      const Frame& top = stack_.back();
      Walked stepped;
      if (top.next < top.entries.size())
        stepped = attempt();
      else if (stack_.size() == 1)
        return {};
      else if (!top.read_to_end || top.read_again)
        stepped = read_on();
      else
        stepped = climb();
      if (!stepped) return stepped;
    }
  }

 private:
  // One round at the top folder's current entry, met as it is now. A folder is
  // entered here and removed once the walk climbs back out of it.
  Walked attempt() {
    Frame& top = stack_.back();
    if (top.round == kRounds) return stop(IoError::from_errno(EAGAIN));
    Entry& entry = top.entries[top.next];
    if (entry.looks == Looks::Later) {
      advance(top);
      return {};
    }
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
      folder = std::move(entry.held);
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
      // Put there since the listing.
      if (entry.listed && opened->id != entry.listed->id) return stop(IoError::from_errno(EAGAIN));
      status = *opened;
    }
    if (status.id == root_) return stop(TreeStop::Why::WorkspaceRoot);
    if (status.mount_root.value_or(status.id.dev != top.id.dev)) return stop(IoError::from_errno(EBUSY));
    stack_.push_back(Frame{std::move(folder), status.id});
    give_up_far_ancestor();
    return {};
  }

  // Reads on in the top folder's listing, each folder it shows taken hold of
  // at once, until the listing ends or the walk may hold no more; the rest is
  // read on from there once the names taken are gone.
  Walked read_on() {
    Frame& top = stack_.back();
    top.entries.clear();
    top.next = 0;
    if (top.read_again) {
      if (::lseek(top.fd.get(), 0, SEEK_SET) < 0) return stop_errno();
      top.resume = 0;
      top.read_again = false;
      top.read_to_end = false;
    }
    const size_t allowance = std::max<size_t>(descriptors_.spare(), 1);
    const size_t bytes = std::clamp(allowance * kReadPerFolder, kSmallestRead, kListingBuffer);
    size_t held = 0;
    for (;;) {
      const ssize_t size = ::getdents64(top.fd.get(), buffer_.data(), bytes);
      if (size < 0 && errno != ENOENT) return stop_errno();
      // The end, or removed by someone else since it was opened, so nothing is left in it.
      if (size <= 0) {
        top.read_to_end = true;
        return {};
      }
      for (ssize_t at = 0; at < size;) {
        const auto* record = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += record->d_reclen;
        const std::string_view name(record->d_name);
        if (name != "." && name != "..") {
          if (top.entries.size() == kMostNames) return leave_rest(top);
          // Only an entry listed as a folder, or of a kind not given, may be one.
          if (record->d_type != DT_DIR && record->d_type != DT_UNKNOWN) {
            top.entries.push_back(Entry{std::string(name), std::nullopt, {}, false, Looks::Other});
          } else {
            auto taken = take_listed(top, name, record->d_type == DT_DIR, held < allowance);
            if (!taken) return stop(taken.error());
            if (*taken == Took::NoRoom) return leave_rest(top);
            if (*taken == Took::Held) ++held;
          }
        }
        top.resume = record->d_off;
      }
    }
  }

  Walked leave_rest(Frame& frame) {
    if (::lseek(frame.fd.get(), frame.resume, SEEK_SET) < 0) return stop_errno();
    return {};
  }

  enum class Took { Held, Done, NoRoom };

  // Takes the entry `name` just listed in the top folder: a folder held open,
  // or where it cannot be read, known by its status to be removed if empty; no
  // folder by now, it is unlinked; gone, it is left out. Nothing when the walk
  // may hold no more (`room` false, or the share spent), unless the part has
  // nothing yet, which must have one: then the walk makes room.
  IoResult<Took> take_listed(Frame& top, std::string_view name, bool listed_as_folder, bool room) {
    std::string owned(name);
    const auto other = [&] {
      top.entries.push_back(Entry{std::move(owned), std::nullopt, {}, false, Looks::Other});
      return Took::Done;
    };
    for (;;) {
      const bool must = top.entries.empty();
      if (!((room || must) && descriptors_.take())) {
        if (must) {
          if (!give_up_descriptor()) return io_fail(IoError::from_errno(EMFILE));
          continue;
        }
        if (listed_as_folder) return Took::NoRoom;
        // Of a kind not given: only a folder needs a descriptor.
        auto status = status_at(top.fd.get(), owned.c_str(), 0);
        if (!status && status.error().code() == ENOENT) return Took::Done;
        if (!status) return io_fail(status.error());
        return status->is_folder ? Took::NoRoom : other();
      }
      const int fd = ::openat(top.fd.get(), owned.c_str(), kFolderFlags | O_NOFOLLOW);
      if (fd >= 0) {
        Fd held(fd, &descriptors_);
        auto status = status_of(fd);
        if (!status) return io_fail(status.error());
        top.entries.push_back(Entry{std::move(owned), *status, std::move(held), true, Looks::Folder});
        return Took::Held;
      }
      const int cause = errno;
      descriptors_.give_back();
      if (cause == ENOENT) return Took::Done;
      if (cause == ENOTDIR || cause == ELOOP) return other();
      if (cause == EMFILE || cause == ENFILE) {
        if (!must) return Took::NoRoom;
        if (!give_up_descriptor()) return io_fail(IoError::from_errno(cause));
        continue;
      }
      // One that cannot be read is never entered, only removed if empty.
      auto status = status_at(top.fd.get(), owned.c_str(), 0);
      if (!status && status.error().code() == ENOENT) return Took::Done;
      if (!status) return io_fail(status.error());
      if (!status->is_folder) return other();
      top.entries.push_back(Entry{std::move(owned), *status, {}, true, Looks::Folder});
      return Took::Done;
    }
  }

  // Removes the emptied top folder from its parent, or where it is not empty
  // after all, lists it again.
  Walked climb() {
    Frame& parent = stack_[stack_.size() - 2];
    Frame& child = stack_.back();
    if (!parent.fd)
      if (auto reopened = reopen(parent, child); !reopened) return stop(reopened.error());
    const Entry& entry = parent.entries[parent.next];
    if (::unlinkat(parent.fd.get(), entry.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      stack_.pop_back();
      advance(parent);
      return {};
    }
    const int cause = errno;
    if ((cause == ENOTEMPTY || cause == EEXIST) && child.listings_again < kRounds &&
        leads_to(parent, entry.name, child.id)) {
      ++child.listings_again;
      child.read_again = true;
      return {};
    }
    stack_.pop_back();
    if (cause != ENOTDIR) return stop(IoError::from_errno(cause));
    parent.retry_as(Looks::Other);
    return {};
  }

  static bool leads_to(const Frame& parent, const std::string& name, Identity folder) {
    auto status = status_at(parent.fd.get(), name.c_str(), 0);
    return status && status->is_folder && status->id == folder;
  }

  // On to the frame's next entry; the folder held for this one, if any, is let go.
  static void advance(Frame& frame) {
    frame.entries[frame.next].held.reset();
    ++frame.next;
    frame.round = 0;
  }

  // Keeps the number of open folders bounded: the one just out of reach of the
  // window gives up its descriptor.
  void give_up_far_ancestor() {
    if (stack_.size() > kOpenFolders) stack_[stack_.size() - 1 - kOpenFolders].fd.reset();
  }

  // Opens a folder below `at`, making room among the walk's descriptors when
  // it has none to spare or the process has none left.
  Fd open_folder(int at, const char* name, int flags) {
    for (;;) {
      if (!descriptors_.take()) {
        if (give_up_descriptor()) continue;
        errno = EMFILE;
        return {};
      }
      const int fd = ::openat(at, name, kFolderFlags | flags);
      if (fd >= 0) return Fd(fd, &descriptors_);
      const int cause = errno;
      descriptors_.give_back();
      if ((cause == EMFILE || cause == ENFILE) && give_up_descriptor()) continue;
      errno = cause;
      return {};
    }
  }

  // Closes one descriptor of the walk's, never the folder it is in: first the
  // farthest ancestor's, which is reopened on the way back, then the hold on
  // the listed folder to be entered last, which leaves it to a later listing.
  bool give_up_descriptor() {
    // The frames that keep a descriptor are always the nearest ones.
    size_t far = stack_.size() - 1;
    while (far > 0 && stack_[far - 1].fd) --far;
    if (far < stack_.size() - 1) {
      stack_[far].fd.reset();
      return true;
    }
    for (Frame& frame : stack_)
      for (auto entry = frame.entries.rbegin(); entry != frame.entries.rend(); ++entry)
        if (entry->held) {
          entry->held.reset();
          entry->looks = Looks::Later;
          frame.read_again = true;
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
    parent.resume = 0;  // a fresh descriptor lists from the start
    return {};
  }

  Identity root_;
  Descriptors descriptors_;  // outlives every descriptor below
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

}  // namespace

// The target's parent is reached from the root's descriptor, so a folder on
// the way swapped for a link since the path was checked cannot lead the walk
// out of the workspace.
tl::expected<void, TreeStop> remove_tree(const std::string& root, const std::string& folder) {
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

}  // namespace app_lib::commands::file_operations::detail
