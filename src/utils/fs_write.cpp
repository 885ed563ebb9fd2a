// Writing files: saves and copies. A new file's bytes go to a temporary file
// beside the target that is renamed over it, so a reader sees the old content
// or the new; a file that such a replacement would change in more than its
// content, or beside which no temporary file can be made, is written where it
// is instead, as a plain write would.

#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "utils/fs.h"
#include "utils/fs_internal.h"

namespace app_lib::fs {

using detail::c_path;

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno();
    }
    if (n == 0) return io_fail(IoError::write_zero());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

enum class Flush { Yes, No };

constexpr size_t kTempNameStem = 96;  // bytes of the target's name kept in a temporary name
constexpr size_t kTempSuffixDigits = 16;

// The hidden name ".NAME.<16 hex digits>.tmp" of a temporary file beside NAME.
// It never ends in ".md", so listings and watchers pass it by.
std::string temp_name_prefix(std::string_view name) { return "." + std::string(name.substr(0, kTempNameStem)) + "."; }

bool is_temp_name_of(std::string_view candidate, std::string_view prefix) {
  if (candidate.size() != prefix.size() + kTempSuffixDigits + 4 || !candidate.starts_with(prefix) ||
      !candidate.ends_with(".tmp"))
    return false;
  for (const char c : candidate.substr(prefix.size(), kTempSuffixDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[kTempSuffixDigits + 1];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return suffix;
}

// The folder a temporary file beside `path` goes in: its parent, or the current folder.
std::string folder_of(std::string_view path) {
  const auto up = parent(path);
  return up && !up->empty() ? *up : ".";
}

// A temporary file beside `path` that is renamed over it on commit and
// disappears otherwise. Where the file system allows, it has no name until the
// moment before the rename, so a process killed while writing leaves nothing
// behind. Otherwise it is a named hidden file from the start. Either way it is
// held under an exclusive lock until it is gone, which tells a later clean-up
// that the save is still running.
class SiblingTempFile {
 public:
  static IoResult<SiblingTempFile> create(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return io_fail(IoError::from_errno(EISDIR));
    SiblingTempFile t;
    t.folder_ = folder_of(path);
    t.prefix_ = temp_name_prefix(*name);
    if (linkable_by_descriptor()) {
      t.fd_ = ::open(t.folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (t.fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io_fail_errno();
    }
    if (t.fd_ < 0) {
      // The name is kept only once the file is ours: the destructor removes it.
      for (int attempt = 0; attempt < 16 && t.fd_ < 0; ++attempt) {
        std::string candidate = join(t.folder_, t.prefix_ + random_suffix() + ".tmp");
        t.fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (t.fd_ >= 0)
          t.path_ = std::move(candidate);
        else if (errno != EEXIST)
          return io_fail_errno();
      }
      if (t.fd_ < 0) return io_fail(IoError::from_errno(EEXIST));
    }
    // Where the file system has no such locks, leftovers are simply never removed.
    (void)::flock(t.fd_, LOCK_EX | LOCK_NB);
    return t;
  }
  SiblingTempFile(SiblingTempFile&& o) noexcept
      : folder_(std::move(o.folder_)), prefix_(std::move(o.prefix_)), path_(std::move(o.path_)),
        fd_(std::exchange(o.fd_, -1)), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
  SiblingTempFile& operator=(SiblingTempFile&&) = delete;
  ~SiblingTempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  int fd() const { return fd_; }

  // Names the file if it has no name yet and renames it over `target`,
  // flushing it first when asked. The lock is let go only once the temporary
  // name is gone.
  IoResult<void> commit(const std::string& target, Flush flush) {
    if (flush == Flush::Yes && ::fsync(fd_) != 0) return io_fail_errno();
    if (path_.empty()) {
      const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
      for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
        std::string candidate = join(folder_, prefix_ + random_suffix() + ".tmp");
        if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
          path_ = std::move(candidate);
        else if (errno != EEXIST)
          return io_fail_errno();
      }
      if (path_.empty()) return io_fail(IoError::from_errno(EEXIST));
    }
    // Closing reports a failed write before anything is replaced; a second
    // descriptor keeps the lock until the rename is done.
    lock_fd_ = ::dup(fd_);
    if (lock_fd_ < 0) return io_fail_errno();
    if (::close(std::exchange(fd_, -1)) != 0) return io_fail_errno();
    if (::rename(path_.c_str(), target.c_str()) != 0) return io_fail_errno();
    path_.clear();
    return {};
  }

 private:
  SiblingTempFile() = default;

  // An unnamed file is given its name through /proc; without it, files are named from the start.
  static bool linkable_by_descriptor() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
  }

  std::string folder_, prefix_;
  std::string path_;  // empty while the file has no name
  int fd_ = -1;
  int lock_fd_ = -1;
};

// Removes what saves of `path` killed before their rename left in its folder:
// files named like their temporary files that no running save holds locked.
void remove_stale_temp_files(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return;
  const std::string prefix = temp_name_prefix(*name);
  DirHandle dir(::opendir(folder_of(path).c_str()));
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temp_name_of(entry->d_name, prefix)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
}

// The value of a call that answers its size when given no room, such as
// getxattr: asked again while it grows meanwhile (ERANGE). Nothing, with errno
// set, where the call fails.
template <class Call>
std::optional<std::string> read_sized(Call&& call) {
  std::string out;
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    out.resize(static_cast<size_t>(size));
    const ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return out;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

// The names of a file's extended attributes, each ending in NUL; empty where
// the file system has none.
template <class List>
std::optional<std::string> attribute_names(List&& list) {
  auto names = read_sized(list);
  if (!names && (errno == ENOTSUP || errno == ENOSYS)) return std::string();
  return names;
}

template <class F>
void for_each_name(const std::string& names, F&& visit) {
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\0', at);
    if (end == std::string::npos) break;
    visit(names.c_str() + at);
    at = end + 1;
  }
}

bool has_name(const std::string& names, std::string_view wanted) {
  bool found = false;
  for_each_name(names, [&](const char* name) { found = found || wanted == name; });
  return found;
}

// What the system's list of attributes that copies leave alone or treat as
// permissions (/etc/xattr.conf) says of `name`. The list is read on first use.
int attribute_action(const char* name) {
  static std::mutex first_use;
  std::lock_guard lock(first_use);
  return ::attr_copy_action(name, nullptr);
}

enum class Carried { Nothing, Some, Failed };

// A file capability belongs to the content it was given for: the kernel drops
// it on every write and truncation, root's included, so new content never has one.
bool is_file_capability(std::string_view name) { return name == "security.capability"; }

// Gives the temporary file `fd` the extended attributes of the file at `path`,
// its access control list among them but no file capability, and drops an
// access control list it has that the file has not (inherited from the
// folder's default).
Carried take_attributes_of(int fd, const std::string& path) {
  const auto theirs = attribute_names([&](char* b, size_t n) { return ::llistxattr(path.c_str(), b, n); });
  const auto ours = attribute_names([&](char* b, size_t n) { return ::flistxattr(fd, b, n); });
  if (!theirs || !ours) return Carried::Failed;
  if (theirs->empty() && ours->empty()) return Carried::Nothing;
  bool failed = false;
  for_each_name(*ours, [&](const char* name) {
    if (!failed && attribute_action(name) == ATTR_ACTION_PERMISSIONS && !has_name(*theirs, name))
      failed = ::fremovexattr(fd, name) != 0;
  });
  for_each_name(*theirs, [&](const char* name) {
    if (failed || attribute_action(name) == ATTR_ACTION_SKIP || is_file_capability(name)) return;
    const auto value = read_sized([&](char* b, size_t n) { return ::lgetxattr(path.c_str(), name, b, n); });
    if (!value) {
      failed = errno != ENODATA;  // removed meanwhile: nothing to carry
      return;
    }
    failed = ::fsetxattr(fd, name, value->data(), value->size(), 0) != 0;
  });
  return failed ? Carried::Failed : Carried::Some;
}

// Makes the temporary file look like the file it replaces beside its content:
// owner and group, extended attributes and access control list, and the mode
// (a copy's is its source's where that can be set). Only what differs is
// changed, and a call that fails is judged by what the file has afterwards, as
// some file systems refuse to set what they already show. False where the two
// still differ: the file is then written in place.
bool take_metadata_of(int fd, const std::string& path, const struct stat& original, std::optional<mode_t> copy_mode) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return false;
  bool changed = false;
  if (own.st_uid != original.st_uid || own.st_gid != original.st_gid) {
    (void)::fchown(fd, own.st_uid == original.st_uid ? static_cast<uid_t>(-1) : original.st_uid,
                   own.st_gid == original.st_gid ? static_cast<gid_t>(-1) : original.st_gid);
    changed = true;
  }
  const Carried attributes = take_attributes_of(fd, path);
  if (attributes == Carried::Failed) return false;
  changed = changed || attributes == Carried::Some;
  // After the change of owner, which clears the set-id bits, and after the
  // access control list, whose mask the group bits show.
  if (changed && ::fstat(fd, &own) != 0) return false;
  const mode_t kept = original.st_mode & 07777;
  const mode_t wanted = copy_mode.value_or(kept);
  if ((own.st_mode & 07777) != wanted) {
    (void)::fchmod(fd, wanted);
    changed = true;
  }
  if (changed && ::fstat(fd, &own) != 0) return false;
  const mode_t got = own.st_mode & 07777;
  // A copy whose source's mode cannot be set keeps the replaced file's, as a copy in place would.
  return own.st_uid == original.st_uid && own.st_gid == original.st_gid && (got == wanted || got == kept);
}

// The permission bits a copy takes from its source, where they can be set.
void take_copy_mode(int fd, mode_t current, std::optional<mode_t> copy_mode) {
  if (copy_mode && (current & 07777) != *copy_mode) (void)::fchmod(fd, *copy_mode);
}

// Nothing in an append-only folder can be renamed or removed, a temporary name included.
bool is_append_only_folder(const std::string& folder) {
  struct statx attributes {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, 0, &attributes) != 0) return false;
  return (attributes.stx_attributes_mask & attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Where the bytes of a save or a copy of `path` go, by what a plain write
// would do there. Normally a temporary file beside it, renamed over it at the
// end. An existing entry that the caller may not write is refused with the
// cause a plain write would meet (root's override holds). A file that the
// replacement would split from its other hard links, whose owner, group,
// attributes or mode the caller cannot give a new file, or beside which no
// temporary file can be made, is written where it is: then only the failures
// that come before the first byte (a full disk among them, where space can be
// reserved) leave it whole, and such a failure leaves it exactly as it was.
class Destination {
 public:
  // `there`: what stands at `path`, links not followed. `copy_mode`: the
  // permission bits a copy takes from its source; a save keeps those of the
  // file replaced, and a new file gets 0666 less the umask.
  static IoResult<Destination> open(const std::string& path, IoResult<struct stat> there, uint64_t size,
                                    std::optional<mode_t> copy_mode) {
    // Every entry but a folder (which the rename refuses) and a link (which is
    // replaced, never followed) is written only by a caller who may write it.
    if (there && !S_ISDIR(there->st_mode) && !S_ISLNK(there->st_mode) &&
        ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno != ENOENT) return io_fail_errno();
      there = io_fail_errno();  // gone meanwhile: a new file
    }
    const bool is_file = there && S_ISREG(there->st_mode);
    const bool is_new = !there && there.error().code() == ENOENT;
    if (is_append_only_folder(folder_of(path))) {
      if (is_file) return in_place(path, size, copy_mode);
      if (is_new) return created(path, copy_mode);
      return io_fail(IoError::from_errno(EPERM));  // what the rename over it would meet
    }
    if (is_file && there->st_nlink > 1) return in_place(path, size, copy_mode);
    auto temp = SiblingTempFile::create(path);
    if (!temp) {
      if (is_file) return in_place(path, size, copy_mode);
      if (is_new) return created(path, copy_mode);
      return io_fail(temp.error());
    }
    if (is_file) {
      if (!take_metadata_of(temp->fd(), path, *there, copy_mode)) return in_place(path, size, copy_mode);
    } else if (copy_mode) {
      struct stat own {};
      if (::fstat(temp->fd(), &own) == 0) take_copy_mode(temp->fd(), own.st_mode, copy_mode);
    }
    Destination out;
    out.temp_.emplace(std::move(*temp));
    return out;
  }

  Destination(Destination&& o) noexcept
      : temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)), way_(o.way_), path_(std::move(o.path_)),
        before_(o.before_), copy_mode_(o.copy_mode_) {}
  Destination& operator=(Destination&&) = delete;
  ~Destination() {
    if (fd_ < 0) return;
    if (way_ == Way::InPlace) give_back();
    if (way_ == Way::Created) remove_created();
    ::close(fd_);
  }

  int fd() const { return temp_ ? temp_->fd() : fd_; }

  IoResult<void> commit(const std::string& path, Flush flush) {
    const off_t end = ::lseek(fd(), 0, SEEK_CUR);
    if (end < 0) return io_fail_errno();
    if (temp_) {
      // A plain write's truncation clears the set-id bits of a caller without
      // CAP_FSETID; a temporary file given no byte has not met that rule yet.
      if (end == 0 && ::ftruncate(temp_->fd(), 0) != 0) return io_fail_errno();
      return temp_->commit(path, flush);
    }
    // What was there beyond the new content goes.
    if (way_ == Way::InPlace && ::ftruncate(fd_, end) != 0) return io_fail_errno();
    // Only now that the content is there, so that a failed write changes nothing else.
    take_copy_mode(fd_, before_.st_mode, copy_mode_);
    if (flush == Flush::Yes && ::fsync(fd_) != 0) return io_fail_errno();
    if (::close(std::exchange(fd_, -1)) != 0) return io_fail_errno();
    return {};
  }

 private:
  enum class Way { Replace, InPlace, Created };

  Destination() = default;

  static IoResult<Destination> in_place(const std::string& path, uint64_t size, std::optional<mode_t> copy_mode) {
    Destination out;
    out.way_ = Way::InPlace;
    out.copy_mode_ = copy_mode;
    out.fd_ = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (out.fd_ < 0) return io_fail_errno();
    if (::fstat(out.fd_, &out.before_) != 0) return io_fail_errno();
    // Room for the new content first, so that a full disk fails the write before it changes a byte.
    while (size > 0 && ::fallocate(out.fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
      if (errno == EINTR) continue;
      if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return io_fail_errno();
      break;
    }
    return out;
  }

  // A new file where no temporary file can be made, created as a plain write would.
  static IoResult<Destination> created(const std::string& path, std::optional<mode_t> copy_mode) {
    Destination out;
    out.way_ = Way::Created;
    out.path_ = path;
    out.copy_mode_ = copy_mode;
    out.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out.fd_ < 0) return io_fail_errno();
    if (::fstat(out.fd_, &out.before_) != 0) return io_fail_errno();
    return out;
  }

  // After a failed write in place: the space reserved beyond the end goes back
  // to the file system, and a file not yet written keeps its modification
  // time, which the reservation and the giving back may have moved.
  void give_back() {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return;
    const bool reserved = now.st_blocks > before_.st_blocks;
    if (reserved && ::ftruncate(fd_, now.st_size) != 0) return;
    const bool written = ::lseek(fd_, 0, SEEK_CUR) != 0 || now.st_size != before_.st_size;
    const bool moved = reserved || now.st_mtim.tv_sec != before_.st_mtim.tv_sec ||
                       now.st_mtim.tv_nsec != before_.st_mtim.tv_nsec;
    if (!written && moved) {
      const timespec times[2] = {{0, UTIME_OMIT}, before_.st_mtim};
      (void)::futimens(fd_, times);
    }
  }

  // A file this write created and could not fill is not left behind.
  void remove_created() {
    struct stat named {};
    if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == before_.st_dev && named.st_ino == before_.st_ino)
      ::unlink(path_.c_str());
  }

  std::optional<SiblingTempFile> temp_;
  int fd_ = -1;  // the file itself, written in place or created
  Way way_ = Way::Replace;
  std::string path_;  // of a created file
  struct stat before_ {};  // the file as the write found it
  std::optional<mode_t> copy_mode_;
};

}  // namespace

IoResult<void> save_file(std::string_view path, std::string_view bytes) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  remove_stale_temp_files(*p);
  auto out = Destination::open(*p, status(*p, Follow::NoLinks), bytes.size(), std::nullopt);
  if (!out) return io_fail(out.error());
  if (auto w = write_all(out->fd(), bytes); !w) return w;
  return out->commit(*p, Flush::Yes);
}

IoResult<uint64_t> copy_file(std::string_view from, std::string_view to, Leftovers leftovers) {
  auto src_path = c_path(from);
  if (!src_path) return io_fail(src_path.error());
  auto dst_path = c_path(to);
  if (!dst_path) return io_fail(dst_path.error());
  // Non-blocking open: a FIFO as the source must be refused, not wait for a writer.
  const int src = ::open(src_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (src < 0) return io_fail_errno();
  struct Source {
    int fd;
    ~Source() { close(); }
    void close() {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  } source{src};
  struct stat st {};
  if (::fstat(src, &st) != 0) return io_fail_errno();
  if (!S_ISREG(st.st_mode))
    return io_fail(IoError::custom("the source path is neither a regular file nor a symlink to a regular file"));
  if (::fcntl(src, F_SETFL, ::fcntl(src, F_GETFL) & ~O_NONBLOCK) != 0) return io_fail_errno();
  const auto there = status(*dst_path, Follow::NoLinks);
  // A folder at the destination, or a link to one, is refused as opening it for writing would be.
  if (there && (S_ISDIR(there->st_mode) || (S_ISLNK(there->st_mode) && is_directory(*dst_path))))
    return io_fail(IoError::from_errno(EISDIR));
  // Another name of the same file already holds its content.
  if (there && S_ISREG(there->st_mode) && there->st_dev == st.st_dev && there->st_ino == st.st_ino)
    return static_cast<uint64_t>(st.st_size);

  if (leftovers == Leftovers::Remove) remove_stale_temp_files(*dst_path);
  // Permission bits only, as a copy that preserves nothing: never a set-id or sticky bit.
  auto out = Destination::open(*dst_path, there, static_cast<uint64_t>(st.st_size), st.st_mode & 0777);
  if (!out) return io_fail(out.error());
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(src, nullptr, out->fd(), nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return io_fail_errno();
    // Fall back to plain reads and writes from where copy_file_range stopped.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t r = ::read(src, buffer, sizeof buffer);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        return io_fail_errno();
      }
      if (auto w = write_all(out->fd(), std::string_view(buffer, static_cast<size_t>(r))); !w)
        return io_fail(w.error());
      copied += static_cast<uint64_t>(r);
    }
    break;
  }
  // Closed before the destination is replaced: it may be this very file under
  // another spelling, which the FUSE exFAT driver numbers apart, and that
  // driver dies when a name is replaced while another spelling of it is open.
  source.close();
  // Copies are not flushed one by one: a tree import would pay an fsync per file.
  if (auto c = out->commit(*dst_path, Flush::No); !c) return io_fail(c.error());
  return copied;
}

}  // namespace app_lib::fs
