// rename_file, copy_file and move_file.

#include <sys/stat.h>
#include <unistd.h>

#include "commands/file_operations/file_operations.h"
#include "support/child_process.h"
#include "utils/text.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::kFileOps;
using test::ok;
using test::read_file;
using Level = app_lib::log::Level;
using app_lib::text::quote_path;

// Adds nothing to WorkspaceTest; it only groups these tests under one suite name.
class TwoPathCommands : public test::WorkspaceTest {};

// Reads the path's own metadata, not a link's target, so callers can tell a link from a regular
// file.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST_F(TwoPathCommands, RefuseTheSourceFirstThenTheDestinationAndTouchNothing) {
  const std::string file = tmp.write("ws/a.md", "a");
  const std::string out = outside + "/b.md";
  const std::string outside_text = "Access denied: path '" + out + "' is outside workspace '" + root + "'";
  for (const char* command : {"rename_file", "copy_file", "move_file", "rename_directory"}) {
    SCOPED_TRACE(command);
    // The rename commands take oldPath/newPath; copy_file and move_file take sourcePath/destPath.
    const bool by_key_old = std::string_view(command).find("rename") == 0;
    const char* from = by_key_old ? "oldPath" : "sourcePath";
    const char* to = by_key_old ? "newPath" : "destPath";
    // The outside source is refused first and labelled as the source, and the text names both the
    // path and the workspace root.
    EXPECT_EQ(call(command, {{from, out}, {to, ws("c.md")}}), err("Security error (source): " + outside_text));
    // rename_directory needs a folder as its source, so its destination check is exercised below
    // with ws/dir.
    if (std::string_view(command) != "rename_directory") {
      EXPECT_EQ(call(command, {{from, file}, {to, out}}), err("Security error (destination): " + outside_text));
    }
  }
  tmp.mkdir("ws/dir");
  EXPECT_EQ(call("rename_directory", {{"oldPath", ws("dir")}, {"newPath", out}}),
            err("Security error (destination): " + outside_text));
  // A file given as rename_directory's source fails the source check before anything is renamed.
  EXPECT_EQ(call("rename_directory", {{"oldPath", file}, {"newPath", ws("d2")}}),
            err("Security error (source): Invalid path '" + file + "': Path is not a directory or does not exist"));
  // The refused calls left the file unchanged, added no name to the workspace and wrote nothing
  // outside.
  EXPECT_EQ(read_file(file), "a");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.md", "dir"}));
  EXPECT_TRUE(names_in(outside).empty());
}

TEST_F(TwoPathCommands, AMissingSourceIsNamedAsSent) {
  // The doubled slash and "./" show that the error repeats the path as received, not a normalized
  // form.
  const std::string sent = root + "//./nope.md";
  EXPECT_EQ(call("rename_file", {{"oldPath", sent}, {"newPath", ws("x.md")}}), err("File does not exist: " + sent));
  EXPECT_EQ(call("copy_file", {{"sourcePath", sent}, {"destPath", ws("x.md")}}),
            err("Source file does not exist: " + sent));
  EXPECT_EQ(call("move_file", {{"sourcePath", sent}, {"destPath", ws("x.md")}}),
            err("Source file does not exist: " + sent));
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(TwoPathCommands, RenameAndMoveReplaceAnExistingDestination) {
  for (const char* command : {"rename_file", "move_file"}) {
    SCOPED_TRACE(command);
    const bool rename = std::string_view(command) == "rename_file";
    // Both files are written anew on each pass, and the destination is removed at the end, so each
    // command starts from the same two names.
    const std::string from = tmp.write("ws/from.md", "new"), to = tmp.write("ws/to.md", "old");
    test::LogCapture log;
    EXPECT_EQ(call(command, rename ? nlohmann::json{{"oldPath", from}, {"newPath", to}}
                                   : nlohmann::json{{"sourcePath", from}, {"destPath", to}}),
              ok("null"));
    EXPECT_EQ(read_file(to), "new");
    EXPECT_FALSE(test::path_exists_no_follow(from));
    EXPECT_TRUE(log.has(Level::Info, kFileOps,
                        std::string(rename ? "✅ Renamed: " : "📦 Moved: ") + quote_path(from) + " → " + quote_path(to)));
    ASSERT_EQ(::unlink(to.c_str()), 0);
  }
}

TEST_F(TwoPathCommands, RenameFileAlsoRenamesAFolder) {
  tmp.write("ws/old/a.md", "a");
  // rename_file takes a folder as its source and carries the folder's contents with it.
  ASSERT_EQ(call("rename_file", {{"oldPath", ws("old")}, {"newPath", ws("new")}}), ok("null"));
  EXPECT_EQ(read_file(ws("new/a.md")), "a");
  EXPECT_FALSE(test::path_exists_no_follow(ws("old")));
}

TEST_F(TwoPathCommands, WritesOntoADanglingLinkReplaceTheLinkInsideTheWorkspace) {
  for (const char* command : {"copy_file", "move_file", "rename_file"}) {
    SCOPED_TRACE(command);
    // Each pass writes the command's own name as content, so a result left by an earlier pass
    // would not match.
    const std::string from = tmp.write("ws/src.md", command);
    // link.md dangles, and its target lies outside the workspace.
    const std::string link = tmp.symlink(outside + "/planted.md", "ws/link.md");
    const bool rename = std::string_view(command) == "rename_file";
    ASSERT_EQ(call(command, rename ? nlohmann::json{{"oldPath", from}, {"newPath", link}}
                                   : nlohmann::json{{"sourcePath", from}, {"destPath", link}}),
              ok("null"));
    // The destination is now a regular file and the outside target was never created, so the write
    // replaced the link instead of following it.
    EXPECT_TRUE(S_ISREG(lstat_of(link).st_mode));
    EXPECT_EQ(read_file(link), command);
    EXPECT_TRUE(names_in(outside).empty());
    ::unlink(from.c_str());
    ::unlink(link.c_str());
  }
}

TEST_F(TwoPathCommands, CopyReplacesTheDestinationContentAndCarriesPermissions) {
  const std::string from = tmp.write("ws/from.md", "source text");
  const std::string to = tmp.write("ws/to.md", "a much longer old destination text");
  // With the unusual mode 0604, matching bits on the copy show that the mode was carried over
  // rather than defaulted.
  ASSERT_EQ(::chmod(from.c_str(), 0604), 0);
  test::LogCapture log;
  ASSERT_EQ(call("copy_file", {{"sourcePath", from}, {"destPath", to}}), ok("null"));
  // The shorter new text must fully replace the longer old one, with no leftover tail.
  EXPECT_EQ(read_file(to), "source text");
  EXPECT_EQ(read_file(from), "source text");
  EXPECT_EQ(lstat_of(to).st_mode & 07777, 0604u);
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "📋 Copied: " + quote_path(from) + " → " + quote_path(to)));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"from.md", "to.md"}));
}

TEST_F(TwoPathCommands, CopyOntoTheSameFileKeepsItsContent) {
  const std::string file = tmp.write("ws/a.md", "precious");
  // The same file is reached four ways: its own path, a path with "./", a symbolic link and a hard
  // link.
  tmp.symlink(file, "ws/alias.md");
  ASSERT_EQ(::link(file.c_str(), ws("hard.md").c_str()), 0);
  const ino_t inode = lstat_of(file).st_ino;
  for (const std::string& dest : {file, root + "/./a.md", ws("alias.md"), ws("hard.md")}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(call("copy_file", {{"sourcePath", file}, {"destPath", dest}}), ok("null"));
    EXPECT_EQ(read_file(file), "precious");
    // The hard link keeps the original inode and the content stays intact, so copying a file onto
    // itself neither truncates nor replaces it.
    EXPECT_EQ(lstat_of(ws("hard.md")).st_ino, inode);
  }
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.md", "alias.md", "hard.md"}));
}

// Where the file system has no unnamed files, a copy killed half-way leaves its
// hidden temporary file; the next copy to that name removes it.
TEST_F(TwoPathCommands, CopyRemovesWhatACopyKilledHalfWayLeftBehind) {
  // 3 << 20 is 3 MiB, large enough for the child to be killed while it is still writing.
  const std::string from = tmp.write("ws/from.md", std::string(3 << 20, 'c'));
  const std::string to = ws("to.md");
  // Three kills leave three distinct temporary files, so each copy picks its own temporary name.
  for (int kill = 0; kill < 3; ++kill) {
    // The child calls the command itself: the dispatcher's workers do not survive a fork.
    const auto killed = test::kill_while_writing(
        [&] { (void)app_lib::commands::file_operations::copy_file(*harness.state, from, to); },
        test::UnnamedFiles::Refused);
    // The child must die by a signal; its status and output are printed if it did not.
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status << " " << killed.output;
  }
  ASSERT_EQ(names_in(root).size(), 4u);  // from.md and three temporary files
  ASSERT_EQ(call("copy_file", {{"sourcePath", from}, {"destPath", to}}), ok("null"));
  EXPECT_EQ(read_file(to), read_file(from));
  // The next copy removes every leftover, not only one of its own.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"from.md", "to.md"}));
}

TEST_F(TwoPathCommands, CopyRefusesFolders) {
  tmp.mkdir("ws/dir");
  const std::string file = tmp.write("ws/a.md", "a");
  // A folder source is refused with the command's own text before anything is created.
  EXPECT_EQ(call("copy_file", {{"sourcePath", ws("dir")}, {"destPath", ws("b.md")}}),
            err("Failed to copy file: the source path is neither a regular file nor a symlink to a regular file"));
  // A folder destination fails with the OS error for a directory, number 21.
  EXPECT_EQ(call("copy_file", {{"sourcePath", file}, {"destPath", ws("dir")}}),
            err("Failed to copy file: Is a directory (os error 21)"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.md", "dir"}));
  EXPECT_TRUE(names_in(ws("dir")).empty());
}

TEST_F(TwoPathCommands, RenameDirectoryReplacesOnlyAnEmptyFolder) {
  tmp.write("ws/old/a.md", "a");
  tmp.mkdir("ws/empty");
  tmp.write("ws/full/b.md", "b");
  const std::string file = tmp.write("ws/file.md", "f");
  // A non-empty destination folder cannot be replaced, and a file destination fails because it is
  // not a directory.
  EXPECT_EQ(call("rename_directory", {{"oldPath", ws("old")}, {"newPath", ws("full")}}),
            err("Failed to rename directory: Directory not empty (os error 39)"));
  EXPECT_EQ(call("rename_directory", {{"oldPath", ws("old")}, {"newPath", file}}),
            err("Failed to rename directory: Not a directory (os error 20)"));
  test::LogCapture log;
  // An empty destination folder is replaced, and the old folder's content appears under the new
  // name.
  ASSERT_EQ(call("rename_directory", {{"oldPath", ws("old")}, {"newPath", ws("empty")}}), ok("null"));
  EXPECT_EQ(read_file(ws("empty/a.md")), "a");
  EXPECT_TRUE(log.has(Level::Info, kFileOps,
                      "✅ Renamed directory: " + quote_path(ws("old")) + " → " + quote_path(ws("empty"))));
  // old is gone after the rename, and full and file.md are untouched.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"empty", "file.md", "full"}));
}

}  // namespace
