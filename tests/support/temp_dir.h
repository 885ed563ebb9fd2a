#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

// A fresh folder under the system's temporary folder, removed with everything
// in it (links removed, never followed) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The canonical path of the folder.
  const std::string& path() const { return path_; }
  // `path()` joined with a relative name.
  std::string operator/(std::string_view relative) const;

  // Relative to path(); parents are created as needed.
  std::string write(std::string_view relative, std::string_view content) const;
  std::string mkdir(std::string_view relative) const;
  std::string symlink(std::string_view target, std::string_view relative_link) const;

 private:
  std::string path_;
};

// Writes the whole file, creating it or emptying it first; answers `path`.
std::string write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);
bool path_exists_no_follow(const std::string& path);
// The names in a folder, hidden ones included, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string& folder);
// The same names in the order the system lists them.
std::vector<std::string> listing_order(const std::string& folder);
void remove_tree(const std::string& path);

}  // namespace test
