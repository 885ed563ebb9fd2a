/*
 * Wraps stat, lstat, realpath, mkdir and read so that errors keep errno, and every system call's
 * path first passes c_path, which rejects a NUL byte. parent and file_name work on the text alone
 * through for_each_component. create_dir_all climbs the path through parent, and
 * modification_time_text formats a stat's time.
 */
#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "utils/fs_internal.h"
#include "utils/memory.h"
#include "utils/text.h"

namespace app_lib::fs {
namespace {

using detail::c_path;

// Walks the path's components: empty ones are skipped, and so is "." unless it
// is the first component of a relative path (it names the current folder).
// Keeps nothing, so a long path costs no more than one pass.
template <class F>
void for_each_component(std::string_view path, F&& visit) {
  // Only a relative path's first component may be ".": "./a/./b" visits ".", "a", "b", while
  // "/./a" visits only "a"; ".." is passed through unresolved.
  bool first = path.empty() || path.front() != '/';
  // Running to i == size visits the text after the last "/", which is empty for "a/", so a
  // trailing separator adds nothing.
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
  // Because the shortcut above skips names holding NUL, such a name gets nul_in_path here rather
  // than ENAMETOOLONG.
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
  // realpath with a null buffer allocates its result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p->c_str(), nullptr), &std::free);
  if (!resolved) return io_fail_errno();
  return std::string(resolved.get());
}

std::optional<std::string> parent(std::string_view path) {
  // Every component but the last, joined by single separators.
  std::string out = !path.empty() && path.front() == '/' ? "/" : "";
  std::optional<std::string_view> previous;
  bool wrote = false;
  // Each component is written only when a later one arrives, so the last is never written:
  // "/a//b/" gives "/a", "a" gives "", "/a" gives "/" and "./a" gives ".".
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
  // An inner "." is skipped, so "a/." answers "a"; only a leading "." reaches this test, as in "."
  // or "./".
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
  // Only a missing parent starts the climb: "a/b/c" in an empty folder fails with ENOENT, creates
  // "a" and "a/b" recursively, then retries "a/b/c".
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
  // EEXIST with a folder, or a link to one, already there counts as success; an ordinary file
  // there keeps the mkdir error.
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
  // A failed fstat or a size of 0 reserves nothing, and the chunked reads below grow the text
  // instead.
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
  // Checked once on the whole text, so a multi-byte sequence split across two reads is judged
  // intact.
  if (!text::is_valid_utf8(data)) return io_fail(IoError::invalid_utf8());
  return data;
}

std::optional<std::string> modification_time_text(int64_t seconds, int64_t nanoseconds) {
  // Moves a negative nanosecond part into the seconds: (0, -500000000) becomes (-1, 500000000).
  // INT64_MIN is excluded so the decrement cannot overflow, and any other out-of-range pair
  // answers nothing.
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
