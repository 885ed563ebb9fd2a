// The notifier on Linux inotify. inotify watches single folders, so a tree is
// covered by one watch per folder: folders that appear later (created or moved
// in) get theirs as their event is read, and those that leave are dropped. One
// thread per notifier blocks in poll() on the inotify descriptor and an
// eventfd that the destructor signals.

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "commands/file_watcher/notifier/notifier.h"
#include "utils/fs.h"
#include "utils/io_error.h"

namespace app_lib::commands::file_watcher::notifier {
namespace {

constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kAccessMask = IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE;
// Links are never followed below the root: a link to a folder is an entry of
// its folder, not a folder of the tree. Files unlinked while open stop
// producing events for the folder.
constexpr uint32_t kWatchFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string describe(int code) {
  const std::string text = IoError::from_errno(code).text();
  if (code == ENOSPC) return "inotify watch limit reached (fs.inotify.max_user_watches): " + text;
  return text;
}

// EMFILE from inotify_init1 is either the user's limit on instances or the
// process's open-file limit: only whether the process can still open a
// descriptor tells which.
std::string instance_unavailable(int code) {
  std::string text = "inotify instance unavailable";
  if (code == EMFILE) {
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    text += probe >= 0 || errno != EMFILE ? " (fs.inotify.max_user_instances)" : " (open-file limit)";
    if (probe >= 0) ::close(probe);
  }
  return text + ": " + IoError::from_errno(code).text();
}

class InotifyWatcher final : public state::Watcher {
 public:
  InotifyWatcher(Handler handler, Config config)
      : handler_(std::move(handler)), mask_(kChangeMask | kWatchFlags | (config.report_access ? kAccessMask : 0)) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
      setup_error_ = instance_unavailable(errno);
      return;
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      setup_error_ = "Failed to create the notifier's wake-up descriptor: " + IoError::from_last_errno().text();
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      setup_error_ = std::string("Failed to start the notifier thread: ") + e.what();
    }
  }

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }

  Result<void> watch(const std::string& path, state::RecursiveMode mode) override {
    if (!setup_error_.empty()) return fail(setup_error_);
    auto root = fs::canonicalize(path);
    if (!root) return fail(root.error().text());
    const bool recursive = mode == state::RecursiveMode::Recursive;
    Reports reports;
    int code;
    {
      std::lock_guard lock(mutex_);
      code = add_tree(*root, recursive, /*report_contents=*/false, reports);
      if (code == 0) roots_[*root] = roots_[*root] || recursive;
    }
    deliver(reports);
    if (code != 0) return fail(describe(code));
    return {};
  }

 private:
  struct Dir {
    std::string path;
    bool recursive;
  };
  using Reports = std::deque<Report>;  // grows without moving what it holds

  void run() {
    // Many events per read; operator new aligns well beyond inotify_event.
    std::vector<char> storage(64 * 1024);
    char* const buffer = storage.data();
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report_fatal("poll");
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(inotify_fd_, buffer, storage.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        report_fatal("read");
        return;
      }
      Reports reports;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*event, reports);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      // A write usually arrives as a modification and a close-after-write of
      // the same file; one report says as much as two identical ones.
      reports.erase(std::unique(reports.begin(), reports.end(),
                                [](const Report& a, const Report& b) {
                                  const auto* x = std::get_if<Event>(&a);
                                  const auto* y = std::get_if<Event>(&b);
                                  return x && y && *x == *y;
                                }),
                    reports.end());
      deliver(reports);
    }
  }

  void report_fatal(const char* call) {
    const std::string cause = IoError::from_last_errno().text();
    Reports reports;
    {
      std::lock_guard lock(mutex_);
      reports.push_back(Error{ErrorKind::Io,
                              std::string("inotify ") + call + " failed, no further changes are reported: " + cause,
                              root_paths()});
    }
    deliver(reports);
  }

  void handle(const inotify_event& event, Reports& out) {
    if (event.mask & IN_Q_OVERFLOW) {
      out.push_back(Error{ErrorKind::QueueOverflow, "inotify event queue overflowed: some changes were not reported",
                          root_paths()});
      // Folders created among the lost events still need their watches.
      for (const auto& [root, recursive] : roots_)
        if (recursive) add_tree(root, true, /*report_contents=*/false, out);
      return;
    }
    const auto found = by_wd_.find(event.wd);
    if (found == by_wd_.end()) return;  // a watch already dropped
    const Dir dir = found->second;
    const bool named = event.len > 0 && event.name[0] != '\0';
    const std::string path = named ? fs::join(dir.path, event.name) : dir.path;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    auto report = [&](EventKind kind, Change change) { out.push_back(Event{kind, change, is_dir, {path}}); };

    if (event.mask & IN_CREATE) {
      report(EventKind::Create, Change::Unspecified);
      if (is_dir && dir.recursive) watch_arrived_folder(path, out);
    }
    // A rename over an existing file (the usual atomic save) changes that
    // file; a file renamed away is gone from its old place.
    if (event.mask & IN_MOVED_TO) {
      report(EventKind::Modify, Change::Name);
      if (is_dir && dir.recursive) watch_arrived_folder(path, out);
    }
    if (event.mask & IN_MOVED_FROM) {
      report(EventKind::Remove, Change::Name);
      if (is_dir) drop_tree(path, /*remove_watches=*/true);
    }
    if (event.mask & IN_DELETE) {
      report(EventKind::Remove, Change::Unspecified);
      if (is_dir) drop_tree(path, /*remove_watches=*/false);  // the kernel drops them itself
    }
    if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) report(EventKind::Modify, Change::Content);
    if (event.mask & IN_ATTRIB) report(EventKind::Modify, Change::Metadata);
    if (event.mask & IN_ACCESS) report(EventKind::Access, Change::Read);
    if (event.mask & IN_OPEN) report(EventKind::Access, Change::Open);
    if (event.mask & IN_CLOSE_NOWRITE) report(EventKind::Access, Change::Close);
    if (event.mask & IN_UNMOUNT) report(EventKind::Other, Change::Unspecified);
    // Below the root a folder's own removal or move was reported by its parent.
    const bool is_root = roots_.count(dir.path) > 0;
    if ((event.mask & IN_DELETE_SELF) && is_root) out.push_back(Event{EventKind::Remove, Change::Unspecified, true, {path}});
    if ((event.mask & IN_MOVE_SELF) && is_root) {
      // The tree now lives elsewhere; reporting it under its old paths would mislead.
      out.push_back(Event{EventKind::Remove, Change::Name, true, {path}});
      drop_tree(dir.path, /*remove_watches=*/true);
      roots_.erase(dir.path);
    }
    if (event.mask & IN_IGNORED) forget(event.wd);
  }

  // A folder created or moved in: watch it and everything in it, and report
  // what was already inside, since that arrived before its watch.
  void watch_arrived_folder(const std::string& path, Reports& out) {
    const int code = add_tree(path, true, /*report_contents=*/true, out);
    if (code == 0 || code == ENOENT || code == ENOTDIR) return;  // gone again already
    if (code == ENOSPC)
      report_limit(path, out);
    else
      out.push_back(Error{ErrorKind::Io, "Failed to watch " + path + ": " + describe(code), {path}});
  }

  void report_limit(const std::string& path, Reports& out) {
    // Once per stretch of failures: every further folder would fail the same way.
    if (limit_reported_) return;
    limit_reported_ = true;
    out.push_back(Error{ErrorKind::WatchLimit, "Failed to watch " + path + ": " + describe(ENOSPC), {path}});
  }

  // Watches `root` and, when recursive, every folder below it. Answers the
  // errno of the root's watch (0 on success); failures below it are reported.
  int add_tree(const std::string& root, bool recursive, bool report_contents, Reports& out) {
    std::vector<std::string> pending{root};
    bool at_root = true;
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), mask_);
      if (wd < 0) {
        const int code = errno;
        if (at_root) return code;
        if (code == ENOENT || code == ENOTDIR) continue;
        if (code == ENOSPC) {
          report_limit(dir, out);
          return 0;
        }
        out.push_back(Error{ErrorKind::Io, "Failed to watch " + dir + ": " + describe(code), {dir}});
        continue;
      }
      remember(wd, dir, recursive);
      at_root = false;
      if (!recursive) break;
      DIR* stream = ::opendir(dir.c_str());
      if (!stream) continue;
      while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = fs::join(dir, name);
        bool child_is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          child_is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (report_contents) out.push_back(Event{EventKind::Create, Change::Unspecified, child_is_dir, {child}});
        if (child_is_dir) pending.push_back(std::move(child));
      }
      ::closedir(stream);
    }
    return 0;
  }

  void remember(int wd, const std::string& path, bool recursive) {
    limit_reported_ = false;
    auto [it, inserted] = by_wd_.try_emplace(wd, Dir{path, recursive});
    if (!inserted) {
      // The same folder reached again, by a rescan or under a second root.
      if (it->second.path != path) {
        auto old = by_path_.find(it->second.path);
        if (old != by_path_.end() && old->second == wd) by_path_.erase(old);
        it->second.path = path;
      }
      it->second.recursive = it->second.recursive || recursive;
    }
    by_path_[path] = wd;
  }

  void forget(int wd) {
    const auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    const auto by_path = by_path_.find(it->second.path);
    if (by_path != by_path_.end() && by_path->second == wd) {
      by_path_.erase(by_path);
      roots_.erase(it->second.path);
    }
    by_wd_.erase(it);
  }

  // Drops the watches of `path` and every folder below it.
  void drop_tree(const std::string& path, bool remove_watches) {
    auto drop = [&](std::map<std::string, int>::iterator it) {
      const int wd = it->second;
      if (remove_watches) ::inotify_rm_watch(inotify_fd_, wd);
      by_wd_.erase(wd);
      return by_path_.erase(it);
    };
    if (auto it = by_path_.find(path); it != by_path_.end()) drop(it);
    // Everything that starts with "path/": the keys from "path/" up to "path0".
    std::string prefix = path.empty() || path.back() != '/' ? path + "/" : path;
    std::string end = prefix;
    end.back() = '/' + 1;
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first < end;) it = drop(it);
  }

  std::vector<std::string> root_paths() const {
    std::vector<std::string> paths;
    for (const auto& [root, recursive] : roots_) paths.push_back(root);
    return paths;
  }

  void deliver(Reports& reports) {
    for (auto& report : reports) {
      try {
        handler_(std::move(report));
      } catch (...) {
        // A handler that throws loses its report, not the notifier.
      }
    }
  }

  Handler handler_;
  const uint32_t mask_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::string setup_error_;

  std::mutex mutex_;  // the maps below; held while events are read into reports
  std::unordered_map<int, Dir> by_wd_;
  std::map<std::string, int> by_path_;
  std::map<std::string, bool> roots_;  // folders watch() was given, and whether recursively
  bool limit_reported_ = false;

  std::thread thread_;  // last: started when everything above is ready
};

}  // namespace

std::unique_ptr<state::Watcher> create(Handler handler, Config config) {
  return std::make_unique<InotifyWatcher>(std::move(handler), config);
}

}  // namespace app_lib::commands::file_watcher::notifier
