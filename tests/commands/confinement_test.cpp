// Every command that confines its paths to the workspace, given links that
// lead outside it spelt every way a path can be spelt: each is refused, and
// nothing outside is read, copied or changed.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/invoke.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;

// The content of both outside files; a command that read through a link would carry it into its
// answer, which the loop checks for.
constexpr std::string_view kSecret = "outside secret";

// Every name below `folder` with the content of each file, links not followed.
void snapshot(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
  // A folder that cannot be opened adds nothing to the snapshot.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    // lstat keeps links as links, so a link is recorded as "<not a file>" instead of its target's
    // content, and each folder gets its own "/" entry, so an emptied folder still shows.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[prefix + name + "/"] = "";
      snapshot(path, prefix + name + "/", out);
    } else {
      out[prefix + name] = S_ISREG(st.st_mode) ? test::read_file(path) : "<not a file>";
    }
  }
  ::closedir(d);
}

class Confinement : public ::testing::Test {
 protected:
  // The workspace holds a link to an outside file and one to an outside folder with a file in it,
  // plus an inside file and folder used as the other end of two-path commands; import/ lies
  // outside the workspace as the import commands' source.
  void SetUp() override {
    root = tmp.mkdir("ws");
    outside = tmp.mkdir("outside");
    tmp.write("outside/secret.md", kSecret);
    tmp.write("outside/folder/kept.md", kSecret);
    tmp.symlink(outside + "/secret.md", "ws/leak.md");
    tmp.symlink(outside + "/folder", "ws/out");
    tmp.write("ws/in.md", "inside");
    tmp.mkdir("ws/dir");
    tmp.write("import/source.md", "to import");
    tmp.mkdir("import/tree");
    tmp.write("import/tree/t.md", "t");
    ASSERT_TRUE(harness.state->set_workspace_path(root));
  }

  // Names are relative to outside, so two snapshots compare equal exactly when nothing there was
  // added, removed or rewritten.
  std::map<std::string, std::string> outside_now() const {
    std::map<std::string, std::string> out;
    snapshot(outside, "", out);
    return out;
  }

  test::TempDir tmp;
  std::string root, outside;
  test::Harness harness;
};

// "@" in an argument stands for the spelt path.
json with_path(json args, const std::string& path) {
  // Only top-level values equal to "@" are replaced; the other arguments stay as given.
  for (auto& [key, value] : args.items())
    if (value == "@") value = path;
  return args;
}

TEST_F(Confinement, EverySpellingOfALinkOutIsRefusedByEveryConfinedCommand) {
  // Each spelling adds a slash, two slashes, a "." or a ".." after the link's name, and every one
  // must be refused like the bare name.
  const std::vector<std::string> file_spellings = {"leak.md", "leak.md/", "leak.md//", "leak.md/.", "leak.md/./",
                                                   "leak.md/.."};
  const std::vector<std::string> folder_spellings = {"out", "out/", "out//", "out/.", "out/./", "out/.."};
  const std::string exported = tmp / "exported.md";
  struct Row {
    std::string command;
    json args;
    bool folder;  // the spelt path names a folder
  } rows[] = {
      {"load_document_from_file", {{"filePath", "@"}}, false},
      {"save_document_to_file", {{"filePath", "@"}, {"content", "overwritten"}}, false},
      {"delete_file", {{"filePath", "@"}}, false},
      {"file_exists", {{"path", "@"}}, false},
      {"rename_file", {{"oldPath", "@"}, {"newPath", root + "/renamed.md"}}, false},
      {"rename_file", {{"oldPath", root + "/in.md"}, {"newPath", "@"}}, false},
      {"copy_file", {{"sourcePath", "@"}, {"destPath", root + "/copied.md"}}, false},
      {"copy_file", {{"sourcePath", root + "/in.md"}, {"destPath", "@"}}, false},
      {"move_file", {{"sourcePath", "@"}, {"destPath", root + "/moved.md"}}, false},
      {"move_file", {{"sourcePath", root + "/in.md"}, {"destPath", "@"}}, false},
      {"export_document", {{"documentPath", "@"}, {"destPath", exported}}, false},
      {"get_file_metadata", {{"filePath", "@"}}, false},
      {"rename_directory", {{"oldPath", "@"}, {"newPath", root + "/renamed"}}, true},
      {"rename_directory", {{"oldPath", root + "/dir"}, {"newPath", "@"}}, true},
      {"delete_directory", {{"path", "@"}, {"recursive", true}}, true},
      {"create_new_file", {{"workspacePath", "@"}, {"fileName", "planted"}}, true},
      {"import_markdown_file", {{"sourcePath", tmp / "import/source.md"}, {"destFolder", "@"}}, true},
      {"import_folder", {{"sourcePath", tmp / "import/tree"}, {"destFolder", "@"}}, true},
      {"watch_directory", {{"directoryPath", "@"}}, true},
      {"list_workspace_files", {{"workspacePath", "@"}}, true},
  };
  // Taken once; after every call the outside tree must still match it.
  const auto before = outside_now();
  for (const auto& row : rows) {
    for (const auto& spelling : row.folder ? folder_spellings : file_spellings) {
      const std::string path = root + "/" + spelling;
      SCOPED_TRACE(row.command + " " + with_path(row.args, path).dump());
      const auto answer = test::invoke(harness.context(), row.command, with_path(row.args, path));
      // file_exists answers instead of failing, and for a path that leads outside it must say
      // false.
      if (row.command == "file_exists") {
        EXPECT_EQ(answer, test::ok("false"));
      } else {
        EXPECT_FALSE(answer) << *answer;
      }
      // Any answer that did come back must not carry the outside content.
      if (answer) {
        EXPECT_EQ(answer->find(kSecret), std::string::npos);
      }
      EXPECT_EQ(outside_now(), before);
      // The export destination lies outside the workspace, so no refused call may create it.
      EXPECT_FALSE(test::path_exists_no_follow(exported));
      EXPECT_EQ(test::read_file(root + "/in.md"), "inside");
    }
  }
  // watch_directory is in the table, and no refused call may leave a watcher behind.
  EXPECT_EQ(test::invoke(harness.context(), "list_active_watchers"), test::ok("[]"));
}

}  // namespace
