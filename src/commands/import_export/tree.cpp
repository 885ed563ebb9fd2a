/*
 * Implements the tree helpers with POSIX directory calls. A Listing wraps one open folder and
 * reads its entries, and their status, relative to the folder's descriptor. TreeCopy and TreeList
 * recurse through listings depth first and identify folders by device and inode. on_path_ holds
 * the folders of the current call chain, and each one is removed by a PathMark when its call
 * returns; this stops link cycles. TreeCopy's output_ holds every destination folder it has
 * reached, so a source folder that is one of them is skipped.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <unordered_set>
#include <utility>

#include "commands/import_export/internal.h"
#include "utils/fs.h"
#include "utils/log.h"
#include "utils/text.h"

namespace app_lib::commands::import_export::detail {
namespace {

// Names a folder regardless of which path or link reached it.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  size_t operator()(const FolderId& id) const {
    // Mixes the inode and device into one value for std::hash; equality still compares both
    // fields.
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(id.dev));
  }
};

using FolderSet = std::unordered_set<FolderId, FolderIdHash>;

FolderId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// An open folder listing that is closed on every path out.
class Listing {
 public:
  static IoResult<Listing> open(const std::string& path) {
    // A path with a NUL byte is refused, since opendir's C string would stop at the NUL and open a
    // different folder.
    if (path.find('\0') != std::string::npos) return io_fail(IoError::nul_in_path());
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return io_fail_errno();
    return Listing(dir);
  }
  // Moving nulls the source's DIR, so only one destructor closes it. With move assignment deleted,
  // an open Listing is never overwritten.
  Listing(Listing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Listing& operator=(Listing&&) = delete;
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }

  IoResult<FolderId> id() const {
    struct stat st {};
    // fstat on the open descriptor names the folder actually opened, even if its path has changed
    // since.
    if (::fstat(::dirfd(dir_), &st) != 0) return io_fail_errno();
    return id_of(st);
  }

  // The next name other than "." and "..", nothing at the end.
  IoResult<std::optional<std::string_view>> next() {
    for (;;) {
      // readdir returns null both at the end and on error, so only a nonzero errno afterwards
      // marks an error.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (!entry) {
        if (errno != 0) return io_fail_errno();
        return std::optional<std::string_view>();
      }
      const std::string_view name = entry->d_name;
      // The view points into readdir's buffer and is valid only until the next call to next().
      // Callers join it into strings first.
      if (name != "." && name != "..") return std::optional<std::string_view>(name);
    }
  }

  // Status of an entry, links followed.
  IoResult<struct stat> status(std::string_view name) const {
    struct stat st {};
    // Because links are followed, a link to a folder counts as a folder and is entered, which is
    // why the callers check for cycles.
    if (::fstatat(::dirfd(dir_), std::string(name).c_str(), &st, 0) != 0) return io_fail_errno();
    return st;
  }

 private:
  explicit Listing(DIR* dir) : dir_(dir) {}
  DIR* dir_;
};

// Removes `id` from `set` when the scope ends.
struct PathMark {
  FolderSet& set;
  FolderId id;
  // Erasing on scope exit keeps on_path_ limited to the current call chain, whichever return the
  // loop takes.
  ~PathMark() { set.erase(id); }
};

constexpr std::string_view kCreateFailed = "Failed to create destination directory: ";

// The folder at `path`, created when missing, never a link to one.
Result<FolderId> destination_folder(const std::string& path) {
  // mkdir is tried first. ENOENT means a parent is missing, so the whole chain is created; EEXIST
  // and success fall through to the check below.
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int code = errno;
    if (code == ENOENT) {
      if (auto made = fs::create_dir_all(path); !made) return fail(with_cause(kCreateFailed, made.error()));
    } else if (code != EEXIST) {
      return fail(with_cause(kCreateFailed, IoError::from_errno(code)));
    }
  }
  // Links are not followed here, so a link standing at path, even one pointing to a folder, is
  // refused rather than written through.
  auto st = fs::status(path, fs::Follow::NoLinks);
  if (!st) return fail(with_cause(kCreateFailed, st.error()));
  if (S_ISLNK(st->st_mode))
    return fail(std::string(kCreateFailed) + "not following a symbolic link: " + text::utf8_lossy(path));
  // Anything else standing at path, such as a file, is reported as EEXIST.
  if (!S_ISDIR(st->st_mode)) return fail(with_cause(kCreateFailed, IoError::from_errno(EEXIST)));
  return id_of(*st);
}

IoResult<void> copy_checked(const IoResult<struct stat>& source, const std::string& from, const std::string& to,
                            fs::Leftovers leftovers) {
  if (!source) return io_fail(source.error());
  // The type is checked from the given status before anything is opened, so a FIFO or device
  // source fails here.
  if (!S_ISREG(source->st_mode))
    return io_fail(IoError::custom("the source path is neither a regular file nor a symlink to a regular file"));
  // The destination is compared by device and inode without following links. A copy onto itself
  // succeeds untouched, while a link at `to` never matches.
  if (auto there = fs::status(to, fs::Follow::NoLinks);
      there && S_ISREG(there->st_mode) && id_of(*there) == id_of(*source))
    return {};
  if (auto copied = fs::copy_file(from, to, leftovers); !copied) return io_fail(copied.error());
  return {};
}

class TreeCopy {
 public:
  Result<void> copy(const std::string& from, const std::string& to) {
    auto written = destination_folder(to);
    if (!written) return fail(written.error());
    // The destination's id is recorded before the source is read. If the source tree reaches that
    // folder, for example through a link, it is skipped.
    output_.insert(*written);

    auto listing = Listing::open(from);
    if (!listing) return fail(with_cause("Failed to read source directory: ", listing.error()));
    auto self = listing->id();
    if (!self) return fail(with_cause("Failed to read source directory: ", self.error()));
    on_path_.insert(*self);
    // The mark lasts only for this call. A folder reached by two separate paths is copied twice,
    // but one reached again from inside itself is not.
    PathMark mark{on_path_, *self};

    for (;;) {
      auto name = listing->next();
      if (!name) return fail(with_cause("Failed to read entry: ", name.error()));
      if (!*name) return {};
      const std::string entry = fs::join(from, **name);
      const std::string target = fs::join(to, **name);
      // A failed status is not fatal at this point: it falls through to copy_checked, which turns
      // it into this copy's error.
      const auto st = listing->status(**name);
      if (st && S_ISDIR(st->st_mode)) {
        const FolderId id = id_of(*st);
        if (on_path_.count(id)) {
          log::warn(kTarget, "⚠️ Not copying {}: a symbolic link cycle", text::utf8_lossy(entry));
          continue;
        }
        if (output_.count(id)) {
          log::warn(kTarget, "⚠️ Not copying {}: it is part of this import's output", text::utf8_lossy(entry));
          continue;
        }
        // A failure in a subfolder ends the whole copy, and files already copied stay where they
        // are.
        if (auto sub = copy(entry, target); !sub) return sub;
        continue;
      }
      if (auto copied = copy_checked(st, entry, target, fs::Leftovers::Keep); !copied)
        return fail(with_cause("Failed to copy file: ", copied.error()));
    }
  }

 private:
  // Ids of the source folders in the current call chain.
  FolderSet on_path_;
  // Ids of every destination folder made or reached; the set only grows during a copy.
  FolderSet output_;
};

class TreeList {
 public:
  // Appends in listing order and descends into each folder as it is met, so a subfolder's files
  // come before its later siblings.
  Result<void> list(const std::string& folder, std::vector<std::string>& out) {
    auto listing = Listing::open(folder);
    if (!listing) return fail(with_cause("Failed to read directory: ", listing.error()));
    auto self = listing->id();
    if (!self) return fail(with_cause("Failed to read directory: ", self.error()));
    on_path_.insert(*self);
    PathMark mark{on_path_, *self};

    for (;;) {
      auto name = listing->next();
      if (!name) return fail(with_cause("Failed to read entry: ", name.error()));
      if (!*name) return {};
      std::string entry = fs::join(folder, **name);
      const auto st = listing->status(**name);
      if (st && S_ISDIR(st->st_mode)) {
        // Only cycles are skipped here. A folder reachable through two links is listed under both
        // paths.
        if (on_path_.count(id_of(*st))) {
          log::warn(kTarget, "⚠️ Not listing {}: a symbolic link cycle", text::utf8_lossy(entry));
          continue;
        }
        if (auto sub = list(entry, out); !sub) return sub;
        continue;
      }
      // Everything that is not a folder is listed as a file, including entries whose status
      // failed.
      out.push_back(text::utf8_lossy(entry));
    }
  }

 private:
  FolderSet on_path_;
};

}  // namespace

IoResult<void> copy_regular_file(const std::string& from, const std::string& to) {
  // The source's status is taken here and passed in, so the regular-file check happens before
  // fs::copy_file opens anything.
  return copy_checked(fs::status(from), from, to, fs::Leftovers::Remove);
}

Result<void> copy_dir_recursive(const std::string& source, const std::string& dest) {
  // A fresh TreeCopy per call starts each import with empty sets.
  return TreeCopy().copy(source, dest);
}

Result<std::vector<std::string>> list_files_recursive(const std::string& folder) {
  std::vector<std::string> files;
  // On failure the partial list is dropped and only the error is returned.
  if (auto listed = TreeList().list(folder, files); !listed) return fail(listed.error());
  return files;
}

}  // namespace app_lib::commands::import_export::detail
