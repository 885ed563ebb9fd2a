/*
 * Makes a scratch folder for each test, plus the helpers tests use to fill, read and list it. The
 * constructor creates a uniquely named folder and keeps its canonical path. write, mkdir and
 * symlink take names relative to that path. The destructor removes the whole tree through
 * remove_tree, which first restores folder permissions, so a test that took them away still leaves
 * nothing behind.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/fs.h"

namespace test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty. mkdtemp replaces the trailing XXXXXX in
  // place, so the pattern must be a writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/inkvale-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Canonicalized so that path() names the folder without links or relative parts, even when
  // TMPDIR has them.
  path_ = app_lib::fs::canonicalize(pattern).value();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::operator/(std::string_view relative) const { return app_lib::fs::join(path_, relative); }

std::string TempDir::write(std::string_view relative, std::string_view content) const {
  const std::string p = *this / relative;
  // A failure to create the parents is ignored here; write_file then throws because its stream
  // cannot open the file.
  if (auto parent = app_lib::fs::parent(p)) (void)app_lib::fs::create_dir_all(*parent);
  return write_file(p, content);
}

std::string TempDir::mkdir(std::string_view relative) const {
  const std::string p = *this / relative;
  if (!app_lib::fs::create_dir_all(p)) throw std::runtime_error("cannot create " + p);
  return p;
}

std::string TempDir::symlink(std::string_view target, std::string_view relative_link) const {
  const std::string p = *this / relative_link;
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) throw std::runtime_error("cannot link " + p);
  return p;
}

std::string write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool path_exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listing_order(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out = listing_order(folder);
  std::sort(out.begin(), out.end());
  return out;
}

void remove_tree(const std::string& path) {
  // Make every folder writable and listable first, so tests may drop permissions.
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // Adds owner read, write and search to each folder while keeping its other bits, so the
        // second walk can list and empty it. FTW_PHYS keeps both walks from following links.
        if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
        // Returning 0 keeps the walk going past any entry it cannot change.
        return 0;
      },
      32, FTW_PHYS);
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
      32, FTW_DEPTH | FTW_PHYS);
}

}  // namespace test
