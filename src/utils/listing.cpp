/*
 * Lists one folder level as FileEntry records, orders them, and writes them as a compact JSON
 * array. The public read_file_entries hands detail::read_file_entries an fstatat call that does
 * not follow links. The loop enumerates names with readdir, reads each entry's status relative to
 * the open folder's descriptor, and keeps folders and ".md" files. sort_file_entries sorts
 * lightweight keys and then moves the entries into key order. write_file_entries serialises the
 * list in whatever order it is given, so sorting must come first if order matters.
 */
#include "utils/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "utils/fs.h"
#include "utils/io_error.h"
#include "utils/text.h"

namespace app_lib::utils {
namespace {

constexpr std::string_view kZeroTime = "SystemTime { tv_sec: 0, tv_nsec: 0 }";
constexpr std::string_view kUnknownTime = "Unknown";

bool is_ascii(std::string_view s) {
  // The cast to unsigned char matters where char is signed: bytes 0x80 and above would otherwise
  // be negative and pass as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU is only needed beyond ASCII, where no letter lower-cases outside A-Z.
std::string lower_key(std::string_view name) {
  // Any non-ASCII byte sends the whole name through unicode_lower. Otherwise only A-Z change, so
  // "Notes.MD" becomes "notes.md".
  if (!is_ascii(name)) return text::unicode_lower(name);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int status_no_follow(int folder_fd, const char* name, struct stat* out) {
  // With AT_SYMLINK_NOFOLLOW the link's own status is read, so a link to a folder does not count
  // as a folder.
  return ::fstatat(folder_fd, name, out, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Result<std::vector<FileEntry>> read_file_entries(std::string_view folder, UnknownTime unknown_time) {
  return detail::read_file_entries(folder, unknown_time, status_no_follow);
}

Result<std::vector<FileEntry>> detail::read_file_entries(std::string_view folder, UnknownTime unknown_time,
                                                         EntryStatus entry_status) {
  // A NUL would cut short the C string that opendir receives, so such a folder is rejected before
  // it is opened.
  if (folder.find('\0') != std::string_view::npos)
    return fail(with_cause("Failed to read directory: ", IoError::nul_in_path()));
  const std::string folder_text(folder);
  fs::DirHandle dir(::opendir(folder_text.c_str()));
  if (!dir) return fail(with_cause("Failed to read directory: ", IoError::from_last_errno()));
  const int dir_fd = ::dirfd(dir.get());

  std::vector<FileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(with_cause("Failed to read entry: ", IoError::from_last_errno()));
      break;
    }
    const std::string_view raw(entry->d_name);
    // Hidden names (".", ".." and a save's temporary file among them) are never
    // listed, so their metadata is not read.
    if (raw.front() == '.') continue;
    // Relative to the open folder, so a rename of the folder mid-listing cannot mix two folders.
    struct stat st {};
    // Status is read before the Markdown filter, so a failure on any visible name, even a
    // non-Markdown file, fails the whole listing.
    if (entry_status(dir_fd, entry->d_name, &st) != 0) {
      // ENOENT means the entry was removed after readdir named it, so it is dropped instead of
      // failing the listing.
      if (errno == ENOENT) continue;
      return fail(with_cause("Failed to read metadata: ", IoError::from_last_errno()));
    }
    std::string name = text::utf8_lossy(raw);
    const bool is_directory = S_ISDIR(st.st_mode);
    if (!is_directory && !text::ends_with(name, ".md")) continue;

    FileEntry out;
    // The raw bytes are joined before the lossy conversion, so invalid UTF-8 is replaced only
    // once, in the final path.
    out.path = text::utf8_lossy(fs::join(folder, raw));
    out.name = std::move(name);
    out.size = static_cast<uint64_t>(st.st_size);
    // When the time cannot be turned into text, unknown_time picks one of the two fixed texts.
    if (auto modified = fs::modification_time_text(st))
      out.modified = std::move(*modified);
    else
      out.modified = unknown_time == UnknownTime::ZeroTime ? kZeroTime : kUnknownTime;
    out.is_directory = is_directory;
    entries.push_back(std::move(out));
  }
  return entries;
}

void sort_file_entries(std::vector<FileEntry>& entries, EntryOrder order) {
  // index records each entry's original position, so entries are moved only once, after the keys
  // are sorted.
  struct Key {
    bool is_directory;
    std::string text;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys.push_back({entries[i].is_directory,
                    order == EntryOrder::CaseInsensitive ? lower_key(entries[i].name) : entries[i].name, i});
  // std::string compares as unsigned bytes (char_traits<char>::compare), which is code-point order for UTF-8.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Folders come before files. Within each kind, keys compare as text, and stable_sort keeps
    // equal keys, such as "A.md" and "a.md" under CaseInsensitive, in their input order.
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.text < b.text;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  // Each entry is moved out by its saved index; the moved-from originals are then discarded by the
  // assignment.
  for (const Key& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

std::string write_file_entries(std::vector<FileEntry> entries) {
  size_t estimate = 2;
  // Two bytes cover the brackets, and 80 per entry covers keys, punctuation and size digits. This
  // is only a reserve hint, so escaping may grow past it.
  for (const FileEntry& e : entries) estimate += e.name.size() + e.path.size() + e.modified.size() + 80;
  std::string out;
  out.reserve(estimate);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    // Every entry except the first is preceded by a comma, so the array never has a trailing
    // comma.
    if (i > 0) out += ',';
    out += "{\"name\":";
    text::append_json_quoted(out, e.name);
    out += ",\"path\":";
    text::append_json_quoted(out, e.path);
    out += ",\"size\":";
    out += std::to_string(e.size);
    out += ",\"modified\":";
    text::append_json_quoted(out, e.modified);
    out += ",\"is_directory\":";
    out += e.is_directory ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace app_lib::utils
