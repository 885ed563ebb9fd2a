#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "utils/memory.h"
#include "utils/text.h"

namespace app_lib::fs {
namespace {

// NUL check and a NUL-terminated copy for the system call.
IoResult<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return io_fail(IoError::nul_in_path());
  return std::string(path);
}

// Walks the path's components: empty ones are skipped, and so is "." unless it
// is the first component of a relative path (it names the current folder).
// Keeps nothing, so a long path costs no more than one pass.
template <class F>
void for_each_component(std::string_view path, F&& visit) {
  bool first = path.empty() || path.front() != '/';
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty()) {
      if (part != "." || first) visit(part);
      first = false;
    }
    i = j + 1;
  }
}

}  // namespace

IoResult<struct stat> status(std::string_view path, Follow follow) {
  // The kernel refuses such a name before looking at it; no need to copy it first.
  if (path.size() >= PATH_MAX && path.find('\0') == std::string_view::npos)
    return io_fail(IoError::from_errno(ENAMETOOLONG));
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  struct stat st {};
  const int rc = follow == Follow::Links ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
  if (rc != 0) return io_fail_errno();
  return st;
}

bool exists(std::string_view path) { return status(path).has_value(); }

bool is_directory(std::string_view path) {
  auto st = status(path);
  return st && S_ISDIR(st->st_mode);
}

IoResult<std::string> canonicalize(std::string_view path) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p->c_str(), nullptr), &std::free);
  if (!resolved) return io_fail_errno();
  return std::string(resolved.get());
}

std::optional<std::string> parent(std::string_view path) {
  // Every component but the last, joined by single separators.
  std::string out = !path.empty() && path.front() == '/' ? "/" : "";
  std::optional<std::string_view> previous;
  bool wrote = false;
  for_each_component(path, [&](std::string_view part) {
    if (previous) {
      if (wrote) out += '/';
      out.append(*previous);
      wrote = true;
    }
    previous = part;
  });
  if (!previous) return std::nullopt;  // "" or "/"
  return out;
}

std::optional<std::string> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  for_each_component(path, [&](std::string_view part) { last = part; });
  if (!last || *last == ".." || *last == ".") return std::nullopt;
  return std::string(*last);
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

IoResult<void> create_dir_all(std::string_view path) {
  if (path.empty()) return {};
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  if (::mkdir(p->c_str(), 0777) == 0) return {};
  IoError failure = IoError::from_last_errno();
  if (failure.code() == ENOENT) {
    const auto up = parent(path);
    if (!up) return io_fail(IoError::custom("failed to create whole tree"));
    if (auto made = create_dir_all(*up); !made) {
      if (is_directory(path)) return {};
      return made;
    }
    if (::mkdir(p->c_str(), 0777) == 0) return {};
    failure = IoError::from_last_errno();
  }
  if (is_directory(path)) return {};
  return io_fail(failure);
}

IoResult<std::string> read_to_string(std::string_view path) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_fail_errno();
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) memory::reserve_large(data, static_cast<size_t>(st.st_size) + 1);
  char chunk[65536];
  for (;;) {
    size_t room = data.capacity() - data.size();
    ssize_t n;
    if (room >= sizeof chunk) {
      // Read straight into the reserved space.
      const size_t old = data.size();
      data.resize(data.capacity());
      n = ::read(fd, data.data() + old, data.size() - old);
      data.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) data.append(chunk, static_cast<size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::from_last_errno();
      ::close(fd);
      return io_fail(e);
    }
  }
  ::close(fd);
  if (!text::is_valid_utf8(data)) return io_fail(IoError::invalid_utf8());
  return data;
}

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

IoResult<void> write_in_place(std::string_view path, std::string_view bytes) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  const int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_fail_errno();
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) return io_fail_errno();
  return written;
}

namespace {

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
      for (int attempt = 0; attempt < 16 && t.fd_ < 0; ++attempt) {
        t.path_ = join(t.folder_, t.prefix_ + random_suffix() + ".tmp");
        t.fd_ = ::open(t.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (t.fd_ < 0 && errno != EEXIST) return io_fail_errno();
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

  enum class Flush { Yes, No };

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

}  // namespace

IoResult<void> replace_atomically(std::string_view path, std::string_view bytes) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  remove_stale_temp_files(*p);
  auto temp = SiblingTempFile::create(*p);
  if (!temp) return io_fail(temp.error());
  if (auto w = write_all(temp->fd(), bytes); !w) return w;
  // Keep the permission bits of the file being replaced; a new file keeps 0666 less the umask.
  if (auto old = status(*p, Follow::NoLinks); old && S_ISREG(old->st_mode)) {
    if (::fchmod(temp->fd(), old->st_mode & 07777) != 0) return io_fail_errno();
  }
  return temp->commit(*p, SiblingTempFile::Flush::Yes);
}

IoResult<uint64_t> copy_file(std::string_view from, std::string_view to) {
  auto src_path = c_path(from);
  if (!src_path) return io_fail(src_path.error());
  auto dst_path = c_path(to);
  if (!dst_path) return io_fail(dst_path.error());
  // Non-blocking open: a FIFO as the source must be refused, not wait for a writer.
  const int src = ::open(src_path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (src < 0) return io_fail_errno();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_src{src};
  struct stat st {};
  if (::fstat(src, &st) != 0) return io_fail_errno();
  if (!S_ISREG(st.st_mode))
    return io_fail(IoError::custom("the source path is neither a regular file nor a symlink to a regular file"));
  if (::fcntl(src, F_SETFL, ::fcntl(src, F_GETFL) & ~O_NONBLOCK) != 0) return io_fail_errno();
  // A folder at the destination is refused as opening it for writing would be.
  if (is_directory(*dst_path)) return io_fail(IoError::from_errno(EISDIR));

  auto temp = SiblingTempFile::create(*dst_path);
  if (!temp) return io_fail(temp.error());
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(src, nullptr, temp->fd(), nullptr, 1 << 30, 0);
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
      if (auto w = write_all(temp->fd(), std::string_view(buffer, static_cast<size_t>(r))); !w) return io_fail(w.error());
      copied += static_cast<uint64_t>(r);
    }
    break;
  }
  if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) return io_fail_errno();
  // Copies are not flushed one by one: a tree import would pay an fsync per file.
  if (auto c = temp->commit(*dst_path, SiblingTempFile::Flush::No); !c) return io_fail(c.error());
  return copied;
}

std::optional<std::string> modification_time_text(int64_t seconds, int64_t nanoseconds) {
  if (nanoseconds < 0 && nanoseconds > -1000000000 && seconds <= 0 && seconds != INT64_MIN) {
    seconds -= 1;
    nanoseconds += 1000000000;
  }
  if (nanoseconds < 0 || nanoseconds > 999999999) return std::nullopt;
  return "SystemTime { tv_sec: " + std::to_string(seconds) + ", tv_nsec: " + std::to_string(nanoseconds) + " }";
}

std::optional<std::string> modification_time_text(const struct stat& st) {
  return modification_time_text(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
}

}  // namespace app_lib::fs
