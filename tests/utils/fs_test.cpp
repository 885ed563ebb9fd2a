/*
 * Checks the path and I/O helpers of utils/fs: how paths split into parent and file name and how
 * they are joined, the text and errno an I/O error carries, that read_to_string returns large and
 * FIFO input whole, how create_dir_all treats existing entries, and how modification_time_text
 * normalizes and bounds a time.
 */
#include "utils/fs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace app_lib::fs {
namespace {

TEST(PathParts, ParentAndFileNameFollowComponentRules) {
  struct Case {
    std::string path;
    std::optional<std::string> parent, name;
  } cases[] = {
      {"/a/b.md", "/a", "b.md"}, {"/a/b/", "/a", "b"},   {"a", "", "a"},      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"/a", "/", "a"}, {"a//b", "a", "b"}, {"a/./b", "a", "b"},
      {"a/..", "a", std::nullopt},      {"./x", ".", "x"},
  };
  // Trailing slashes, doubled slashes and "." components are skipped, so "/a/b/" gives parent "/a"
  // and name "b". A path ending in ".." has no file name, and "/" and "" have neither part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path), c.parent);
    EXPECT_EQ(file_name(c.path), c.name);
  }
}

TEST(Join, PutsOneSeparator) {
  EXPECT_EQ(join("/ws", "a"), "/ws/a");
  EXPECT_EQ(join("/ws/", "a"), "/ws/a");
  EXPECT_EQ(join("", "a"), "a");
}

TEST(IoErrors, CarryTheSystemTextAndNumber) {
  test::TempDir dir;
  auto missing = read_to_string(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto nul = status(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "file name contained an unexpected NUL byte");
  dir.write("bad.md", "ok\xFF");
  EXPECT_EQ(read_to_string(dir / "bad.md").error().text(), "stream did not contain valid UTF-8");
}

// A file of several megabytes, read into a buffer sized from its status, and
// one that grows while it is read: both come back byte for byte.
TEST(ReadToString, ReadsLargeFilesWhole) {
  test::TempDir dir;
  std::string content;
  // Appends numbered lines, each holding a two-byte UTF-8 character, until the text passes 5 MiB
  // plus 3 bytes (5242883).
  for (int i = 0; content.size() < 5 * 1024 * 1024 + 3; ++i) content += "Line " + std::to_string(i) + " caf\xC3\xA9\n";
  dir.write("big.md", content);
  EXPECT_EQ(read_to_string(dir / "big.md").value_or(""), content);

  // A FIFO tells no size: the content arrives in pieces past any reserved room.
  const std::string fifo = dir / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child's open blocks until the parent's read opens the FIFO. The child writes at most
  // 100000 bytes per call and leaves through _exit, so no atexit handler or test teardown runs in
  // it.
  if (writer == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0; at < content.size();) {
      const ssize_t n = ::write(fd, content.data() + at, std::min<size_t>(content.size() - at, 100000));
      if (n <= 0) ::_exit(1);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  EXPECT_EQ(read_to_string(fifo).value_or(""), content);
  int status = 0;
  ::waitpid(writer, &status, 0);
  // Exit status 0 shows the child wrote every byte without an error.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CreateDirAll, CreatesMissingParentsAndAcceptsExistingFolders) {
  test::TempDir dir;
  ASSERT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(create_dir_all(""));
  dir.symlink(dir / "a", "link");
  EXPECT_TRUE(create_dir_all(dir / "link"));
  dir.write("file", "x");
  auto under_file = create_dir_all(dir / "file/sub");
  ASSERT_FALSE(under_file);
  // A file in the middle of the path gives ENOTDIR; a file at the path itself gives EEXIST.
  EXPECT_EQ(under_file.error().code(), ENOTDIR);
  EXPECT_EQ(create_dir_all(dir / "file").error().code(), EEXIST);
}

TEST(ModificationTimeText, ConvertsTimesBefore1970AndRefusesOutOfRange) {
  EXPECT_EQ(modification_time_text(1700000000, 120000000), "SystemTime { tv_sec: 1700000000, tv_nsec: 120000000 }");
  // Negative nanoseconds borrow a second: 0 s with -100000000 ns becomes -1 s with 900000000 ns. A
  // borrow below INT64_MIN, or nanoseconds of a full second or more, give nothing.
  EXPECT_EQ(modification_time_text(0, -100000000), "SystemTime { tv_sec: -1, tv_nsec: 900000000 }");
  EXPECT_EQ(modification_time_text(-5, 0), "SystemTime { tv_sec: -5, tv_nsec: 0 }");
  EXPECT_EQ(modification_time_text(INT64_MIN, -1), std::nullopt);
  EXPECT_EQ(modification_time_text(5, 1000000000), std::nullopt);
}


}  // namespace
}  // namespace app_lib::fs
