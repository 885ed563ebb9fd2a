#pragma once

// One level of a folder as the page sees it: folders and Markdown files, no
// hidden names, links never followed, folders before files.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace app_lib::utils {

struct FileEntry {
  std::string name;  // the entry's own name, invalid UTF-8 replaced
  std::string path;  // the folder as given, joined with the raw name, invalid UTF-8 replaced
  uint64_t size = 0;
  std::string modified;  // modification-time text
  bool is_directory = false;
};

// What an entry's modification time reads when the system's value is out of range.
enum class UnknownTime { ZeroTime, UnknownText };

// The folder's entries in the order the system gives them, or the first
// failure ("Failed to read directory: ", "Failed to read entry: ",
// "Failed to read metadata: " and the cause); never a partial list. An entry
// gone by the time its metadata is read is left out, as if the enumeration
// had come after its removal: files come and go while a folder is listed.
Result<std::vector<FileEntry>> read_file_entries(std::string_view folder, UnknownTime unknown_time);

namespace detail {
// How the entry loop reads one entry's own status, fstatat(2) relative to the
// open folder; tests stand in for it to change the folder between the
// enumeration and the read.
using EntryStatus = int (*)(int folder_fd, const char* name, struct stat* out);
Result<std::vector<FileEntry>> read_file_entries(std::string_view folder, UnknownTime unknown_time,
                                                 EntryStatus entry_status);
}  // namespace detail

// Folders first; within each kind by Unicode lower-case form (stable), or by
// the names' bytes.
enum class EntryOrder { CaseInsensitive, ByteWise };
void sort_file_entries(std::vector<FileEntry>& entries, EntryOrder order);

// The compact JSON array, keys in record order.
std::string write_file_entries(std::vector<FileEntry> entries);

}  // namespace app_lib::utils
