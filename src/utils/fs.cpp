#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "utils/text.h"

namespace app_lib::fs {
namespace {

// NUL check and a NUL-terminated copy for the system call.
IoResult<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return io_fail(IoError::nul_in_path());
  return std::string(path);
}

// Path components, "/" kept as the first component of an absolute path.
struct Split {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Split split(std::string_view path) {
  Split s;
  s.absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // A leading "." stays (it names the current folder); later ones are ignored.
    if (!part.empty() && !(part == "." && !(first && !s.absolute))) s.parts.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return s;
}

}  // namespace

IoResult<struct stat> status(std::string_view path, Follow follow) {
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
  const Split s = split(path);
  if (s.parts.empty()) return std::nullopt;  // "" or "/"
  std::string out = s.absolute ? "/" : "";
  for (size_t i = 0; i + 1 < s.parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(s.parts[i]);
  }
  return out;
}

std::optional<std::string> file_name(std::string_view path) {
  const Split s = split(path);
  if (s.parts.empty()) return std::nullopt;
  const std::string_view last = s.parts.back();
  if (last == ".." || last == ".") return std::nullopt;
  return std::string(last);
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
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size) + 1);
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

// A hidden temporary file beside `path` that is renamed over it on commit and
// removed otherwise. Its name never ends in ".md", so listings and watchers
// pass it by.
class SiblingTempFile {
 public:
  static IoResult<SiblingTempFile> create(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return io_fail(IoError::from_errno(EISDIR));
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    SiblingTempFile t;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
      t.path_ = join(parent(path).value_or(""), "." + name->substr(0, 96) + "." + suffix + ".tmp");
      t.fd_ = ::open(t.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (t.fd_ >= 0) return t;
      if (errno != EEXIST) return io_fail_errno();
    }
    return io_fail(IoError::from_errno(EEXIST));
  }
  SiblingTempFile(SiblingTempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
  SiblingTempFile& operator=(SiblingTempFile&&) = delete;
  ~SiblingTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }

  enum class Flush { Yes, No };

  // Closes the file and renames it over `target`, flushing it first when asked.
  IoResult<void> commit(const std::string& target, Flush flush) {
    if (flush == Flush::Yes && ::fsync(fd_) != 0) return io_fail_errno();
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return io_fail_errno();
    if (::rename(path_.c_str(), target.c_str()) != 0) return io_fail_errno();
    path_.clear();
    return {};
  }

 private:
  SiblingTempFile() = default;
  std::string path_;
  int fd_ = -1;
};

}  // namespace

IoResult<void> replace_atomically(std::string_view path, std::string_view bytes) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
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
