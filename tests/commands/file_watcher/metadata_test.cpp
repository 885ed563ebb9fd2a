/*
 * Tests the get_file_metadata command against a temporary workspace. It covers the JSON answered
 * for files, folders, links and a pipe, how the time text follows the file's modification time,
 * and the error texts for missing, outside, traversing and badly typed paths. The helpers set
 * modification times to the nanosecond with utimensat and build each expected answer with keys in
 * the command's order, so answers are compared as whole strings.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/invoke.h"
#include "support/temp_dir.h"

namespace {

using test::invoke;

nlohmann::json file(const std::string& path) { return {{"filePath", path}}; }

// UTIME_OMIT leaves the access time unchanged. AT_SYMLINK_NOFOLLOW would set a link's own time,
// not its target's, so every caller here passes a real file, folder or pipe.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ordered_json keeps insertion order, so dump() yields path, size, modified, is_file, is_dir in
// exactly that order.
std::string metadata(const std::string& path, uint64_t size, const std::string& modified, bool is_file, bool is_dir) {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["size"] = size;
  j["modified"] = modified;
  j["is_file"] = is_file;
  j["is_dir"] = is_dir;
  return j.dump();
}

// Folder sizes depend on the file system, so the expected size is read with stat. stat follows
// links, which matches the link-dir case expecting its target's size.
uint64_t size_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

class FileMetadata : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.state->set_workspace_path(root)); }
  test::TempDir tmp;
  // Members initialise in declaration order, so tmp exists before this folder is made, and the
  // folder exists before SetUp sets it as the workspace.
  std::string root = tmp.mkdir("ws");
  test::Harness h;
};

TEST_F(FileMetadata, AnswersSizeTimeAndKindFollowingLinks) {
  tmp.write("ws/notes/a.md", "twelve bytes");
  tmp.mkdir("ws/notes/sub");
  tmp.symlink(root + "/notes/a.md", "ws/link.md");
  tmp.symlink(root + "/notes/sub", "ws/link-dir");
  // A pipe is neither a file nor a folder: both flags come out false and its size is 0.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  set_mtime(root + "/notes/a.md", 1700000000, 120000000);
  set_mtime(root + "/notes/sub", 1600000000, 0);
  set_mtime(root + "/pipe", -1, 900000000);  // 0.1 s before 1970
  // The modified field is a debug-style text of seconds and nanoseconds since the epoch, not a
  // calendar date. The seconds may be negative while the nanoseconds stay in 0..999999999, as the
  // pipe case shows.
  const std::string a_time = "SystemTime { tv_sec: 1700000000, tv_nsec: 120000000 }";
  const std::string sub_time = "SystemTime { tv_sec: 1600000000, tv_nsec: 0 }";
  const struct {
    std::string path, answer;
  } cases[] = {
      {root + "/notes/a.md", metadata(root + "/notes/a.md", 12, a_time, true, false)},
      {root + "/notes/./a.md", metadata(root + "/notes/./a.md", 12, a_time, true, false)},
      {root + "/link.md", metadata(root + "/link.md", 12, a_time, true, false)},
      {root + "/notes/sub", metadata(root + "/notes/sub", size_of(root + "/notes/sub"), sub_time, false, true)},
      {root + "/link-dir", metadata(root + "/link-dir", size_of(root + "/notes/sub"), sub_time, false, true)},
      {root + "/pipe", metadata(root + "/pipe", 0, "SystemTime { tv_sec: -1, tv_nsec: 900000000 }", false, false)},
  };
  // The answer repeats the path as sent, so "./" stays in it and a link keeps its own name. Size,
  // time and kind come from whatever the link points at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(invoke(h.context(), "get_file_metadata", file(c.path)), test::ok(c.answer));
  }
  // The workspace root itself is accepted. Only the fields that do not depend on its size and time
  // are checked.
  const auto whole = nlohmann::json::parse(*invoke(h.context(), "get_file_metadata", file(root)));
  EXPECT_EQ(whole["path"], root);
  EXPECT_EQ(whole["is_dir"], true);
  EXPECT_EQ(whole["is_file"], false);
}

TEST_F(FileMetadata, TheTimeTextChangesWithTheFileAndOnlyThen) {
  const std::string path = tmp.write("ws/a.md", "a");
  set_mtime(path, 1700000000, 1);
  const auto first = invoke(h.context(), "get_file_metadata", file(path));
  EXPECT_EQ(invoke(h.context(), "get_file_metadata", file(path)), first);
  // Rewriting moves the modification time away from the fixed value set above, and the size
  // becomes the 7 bytes of "changed".
  tmp.write("ws/a.md", "changed");
  const auto after = invoke(h.context(), "get_file_metadata", file(path));
  ASSERT_TRUE(after);
  EXPECT_NE(nlohmann::json::parse(*after)["modified"], nlohmann::json::parse(*first)["modified"]);
  EXPECT_EQ(nlohmann::json::parse(*after)["size"], 7);
}

TEST_F(FileMetadata, RefusesOrMissesWithThePathAsSent) {
  tmp.write("outside.md", "o");
  tmp.symlink(root + "/nowhere", "ws/dangling.md");
  // Each error quotes the path exactly as sent. A dangling link counts as missing, a missing
  // parent is an invalid path, and a path with ".." is refused for its pattern even though it
  // would reach a real file.
  const struct {
    std::string path, error;
  } cases[] = {
      {root + "/missing.md", "File does not exist: " + root + "/missing.md"},
      {root + "/dangling.md", "File does not exist: " + root + "/dangling.md"},
      {root + "/no/such/x.md", "Security error: Invalid path '" + root + "/no/such/x.md': Parent directory does not exist"},
      {tmp / "outside.md",
       "Security error: Access denied: path '" + tmp / "outside.md" + "' is outside workspace '" + root + "'"},
      {root + "/../outside.md",
       "Security error: Invalid path pattern '" + root + "/../outside.md': Path contains directory traversal patterns"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(h.context(), "get_file_metadata", file(c.path)), test::err(c.error));
  // A fresh harness has no workspace set, so even the root path fails with this error.
  test::Harness no_workspace;
  EXPECT_EQ(invoke(no_workspace.context(), "get_file_metadata", file(root)), test::err("No workspace configured"));
  // Argument decoding fails before the command runs. The message names the argument, the command
  // and the type that was found.
  EXPECT_EQ(invoke(h.context(), "get_file_metadata", {{"filePath", 7}}),
            test::err("invalid args `filePath` for command `get_file_metadata`: invalid type: integer `7`, expected a "
                      "string"));
}

}  // namespace
