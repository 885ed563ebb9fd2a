#pragma once

// Thin POSIX wrappers that take paths as byte texts and keep the system's
// cause. A path holding a NUL byte names no file and fails with
// IoError::nul_in_path() before any system call.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/io_error.h"

namespace app_lib::fs {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// An open folder listing, closed when it goes.
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Follow { Links, NoLinks };

IoResult<struct stat> status(std::string_view path, Follow follow = Follow::Links);

// The status query succeeds, following links (a dangling link does not exist).
bool exists(std::string_view path);
bool is_directory(std::string_view path);

// realpath(3): absolute, every link, "." and ".." resolved; fails when a part is missing.
IoResult<std::string> canonicalize(std::string_view path);

// Path components split at "/": repeated separators and inner "." ignored.
// `parent` is absent for "/" and the empty path; a single relative component
// has the empty parent.
std::optional<std::string> parent(std::string_view path);
// The last component when it is an ordinary name (not "..", not the root).
std::optional<std::string> file_name(std::string_view path);

// `base` joined with `name` by one "/" (none added when `base` ends in "/";
// an empty base gives the bare name).
std::string join(std::string_view base, std::string_view name);

// Creates the folder and its missing parents (mode 0777 less the umask). An
// empty path succeeds at once; a folder, or a link to one, that stands at the
// path afterwards counts as success even when a creation step failed.
IoResult<void> create_dir_all(std::string_view path);

// The whole file, which must be valid UTF-8.
IoResult<std::string> read_to_string(std::string_view path);

// Writes all bytes, retrying short and interrupted writes.
IoResult<void> write_all(int fd, std::string_view bytes);

// Writes the whole file the way a save should. Normally the bytes go to a
// temporary file in the same folder, are flushed and are renamed over `path`,
// so that a reader sees the old content or the new, never a mixture. The
// temporary file gets its hidden name only just before the rename where the
// file system allows, and what earlier saves of `path` killed half-way left
// behind is removed first (never the file of a save still running). The
// replacement takes the old file's owner, group, mode, extended attributes
// and access control list, asking to change only what differs, and loses
// what a plain write clears: never a file capability, which the kernel drops
// on every write, and, for a caller without CAP_FSETID, the set-id bits (a
// temporary file given no byte is truncated, so that the kernel's rule for a
// truncation applies; root keeps them, as root's plain write does). A
// symbolic link at `path` is replaced by a regular file, never followed. On
// failure the old file is untouched and no temporary file is left.
//
// What a plain write would do is done: an existing entry that the caller may
// not write is refused with the plain write's cause ("Permission denied"),
// and a file is written in place where the replacement could not keep what it
// has (other hard links, an owner or attributes the caller cannot give) or
// where no temporary file can be made beside it (a folder the caller may not
// write, no free inodes, an immutable or append-only folder). Only then can a
// failure part-way leave it cut; one before the first byte, a full disk among
// them, leaves it as it was. A new file beside which no temporary file can be
// made is created as a plain write would create it.
IoResult<void> save_file(std::string_view path, std::string_view bytes);

// Whether a copy first removes what copies and saves of its destination killed
// half-way left behind; a tree copy skips it, as it would list its folder once
// per file.
enum class Leftovers { Remove, Keep };

// Copies the content and permission bits of the regular file `from` (links
// followed) to `to`, by the rules of save_file, unflushed: a copy of a file
// onto itself keeps its content, a symbolic link standing at `to` is replaced,
// never written through, and the owner, group, attributes and other names of
// a file already at `to` are kept. The permission bits are the source's 0777
// bits, never its set-id or sticky bits (a copy that preserves nothing), new,
// replacing or in place; they are taken where they can be set and left
// otherwise, as a copy treats metadata. The source is closed before `to` is
// replaced: on a medium that ignores case, `to` may be the source under
// another spelling, which some drivers cannot replace while it is open. A
// source that is not a regular file fails with "the source path is neither a
// regular file nor a symlink to a regular file". Answers the number of bytes
// copied.
IoResult<uint64_t> copy_file(std::string_view from, std::string_view to, Leftovers leftovers = Leftovers::Remove);

// Modification time of a status as the listing text
// "SystemTime { tv_sec: S, tv_nsec: N }", or nothing when the time is unavailable.
std::optional<std::string> modification_time_text(int64_t seconds, int64_t nanoseconds);
std::optional<std::string> modification_time_text(const struct stat& st);

}  // namespace app_lib::fs
