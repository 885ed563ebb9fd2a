#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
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

IoResult<void> replace_atomically(std::string_view path, std::string_view bytes) {
  auto p = c_path(path);
  if (!p) return io_fail(p.error());
  const auto name = file_name(path);
  if (!name) return io_fail(IoError::from_errno(EISDIR));
  const std::string folder = parent(path).value_or("");

  // Keep the permission bits of the file being replaced; a new file gets 0666 less the umask.
  mode_t mode = 0;
  bool keep_mode = false;
  if (auto old = status(path, Follow::NoLinks); old && S_ISREG(old->st_mode)) {
    mode = old->st_mode & 07777;
    keep_mode = true;
  }

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    // Hidden and not ending in ".md": listings and the watcher ignore it.
    temp = join(folder, "." + name->substr(0, 96) + "." + suffix + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return io_fail_errno();
  }
  if (fd < 0) return io_fail(IoError::from_errno(EEXIST));

  auto fail_with = [&](IoError e) -> IoResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return io_fail(std::move(e));
  };
  if (auto w = write_all(fd, bytes); !w) return fail_with(w.error());
  if (keep_mode && ::fchmod(fd, mode) != 0) return fail_with(IoError::from_last_errno());
  if (::fsync(fd) != 0) return fail_with(IoError::from_last_errno());
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail_with(IoError::from_last_errno());
  if (::rename(temp.c_str(), p->c_str()) != 0) return fail_with(IoError::from_last_errno());
  return {};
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
