#include "utils/fs.h"

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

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
  for (int i = 0; content.size() < 5 * 1024 * 1024 + 3; ++i) content += "Line " + std::to_string(i) + " caf\xC3\xA9\n";
  dir.write("big.md", content);
  EXPECT_EQ(read_to_string(dir / "big.md").value_or(""), content);

  // A FIFO tells no size: the content arrives in pieces past any reserved room.
  const std::string fifo = dir / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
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
  EXPECT_EQ(under_file.error().code(), ENOTDIR);
  EXPECT_EQ(create_dir_all(dir / "file").error().code(), EEXIST);
}

TEST(ReplaceAtomically, ReplacesWholeContentKeepsModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string p = dir.write("a.md", "old content");
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(replace_atomically(p, "new"));
  EXPECT_EQ(test::read_file(p), "new");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing but the file itself remains in the folder.
  int entries = 0;
  DIR* d = ::opendir(dir.path().c_str());
  while (auto* e = ::readdir(d)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST(ReplaceAtomically, ReplacesADanglingLinkInsteadOfWritingThroughIt) {
  test::TempDir dir, outside;
  const std::string link = dir.symlink(outside / "target.md", "a.md");
  ASSERT_TRUE(replace_atomically(link, "inside"));
  EXPECT_FALSE(test::path_exists_no_follow(outside / "target.md"));
  struct stat st {};
  ::lstat(link.c_str(), &st);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::read_file(link), "inside");
}

TEST(ReplaceAtomically, AFailedWriteLeavesTheOldFile) {
  test::TempDir dir;
  const std::string p = dir.write("sub/a.md", "keep");
  ::chmod((dir / "sub").c_str(), 0500);
  if (::access((dir / "sub").c_str(), W_OK) == 0) GTEST_SKIP() << "running with permission overrides";
  EXPECT_FALSE(replace_atomically(p, "lost"));
  EXPECT_EQ(test::read_file(p), "keep");
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  while (auto* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool file_system_has_unnamed_files(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(ReplaceAtomically, ASaveKilledWhileWritingLeavesTheOldFileAndNothingElse) {
  test::TempDir dir;
  const std::string p = dir.write("a.md", "old content");
  const std::string big(4 << 20, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writing past the size limit kills the process in the middle of the write.
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_DFL);
    (void)replace_atomically(p, big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(test::read_file(p), "old content");
  if (file_system_has_unnamed_files(dir.path())) {
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.md"});
  }
  // Where the file system has no unnamed files, the next save clears what was left.
  ASSERT_TRUE(replace_atomically(p, "new"));
  EXPECT_EQ(test::read_file(p), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.md"});
}

TEST(ReplaceAtomically, RemovesLeftoversOfItsOwnTargetButNotThoseOfASaveStillRunning) {
  test::TempDir dir;
  const std::string p = dir.write("a.md", "old");
  const std::string long_name(120, 'n');
  dir.write(long_name + ".md", "other");
  const std::string dead = dir.write(".a.md.0123456789abcdef.tmp", "killed half-way");
  const std::string running = dir.write(".a.md.fedcba9876543210.tmp", "still writing");
  // Names that only look alike, and the leftover of another file, stay.
  const std::vector<std::string> kept = {".a.md.0123456789ABCDEF.tmp", ".a.md.0123.tmp", ".a.md.0123456789abcdef.tmp.md",
                                         ".b.md.0123456789abcdef.tmp", "." + long_name.substr(0, 96) + ".0123456789abcdef.tmp"};
  for (const auto& name : kept) dir.write(name, "x");
  // A save still running holds its temporary file locked.
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(replace_atomically(p, "new"));
  EXPECT_EQ(test::read_file(p), "new");
  EXPECT_FALSE(test::path_exists_no_follow(dead));
  EXPECT_EQ(test::read_file(running), "still writing");
  for (const auto& name : kept) EXPECT_TRUE(test::path_exists_no_follow(dir / name)) << name;

  // Once the lock is gone, so is the file.
  ::close(held);
  ASSERT_TRUE(replace_atomically(p, "newer"));
  EXPECT_FALSE(test::path_exists_no_follow(running));
}

TEST(ModificationTimeText, ConvertsTimesBefore1970AndRefusesOutOfRange) {
  EXPECT_EQ(modification_time_text(1700000000, 120000000), "SystemTime { tv_sec: 1700000000, tv_nsec: 120000000 }");
  EXPECT_EQ(modification_time_text(0, -100000000), "SystemTime { tv_sec: -1, tv_nsec: 900000000 }");
  EXPECT_EQ(modification_time_text(-5, 0), "SystemTime { tv_sec: -5, tv_nsec: 0 }");
  EXPECT_EQ(modification_time_text(INT64_MIN, -1), std::nullopt);
  EXPECT_EQ(modification_time_text(5, 1000000000), std::nullopt);
}

}  // namespace
}  // namespace app_lib::fs

namespace app_lib::fs {
namespace {

TEST(CopyFile, CarriesContentAndPermissionBits) {
  test::TempDir dir;
  const std::string src = dir.write("a.md", "hello");
  ::chmod(src.c_str(), 0751);
  dir.write("b.md", "old and longer");
  ASSERT_EQ(copy_file(src, dir / "b.md"), 5u);
  EXPECT_EQ(test::read_file(dir / "b.md"), "hello");
  struct stat st {};
  ::stat((dir / "b.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(CopyFile, ACopyOntoItselfKeepsTheContent) {
  test::TempDir dir;
  const std::string src = dir.write("a.md", "precious");
  dir.symlink(src, "alias.md");
  ASSERT_TRUE(copy_file(src, src));
  EXPECT_EQ(test::read_file(src), "precious");
  ASSERT_TRUE(copy_file(dir / "alias.md", src));
  EXPECT_EQ(test::read_file(src), "precious");
}

TEST(CopyFile, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
  test::TempDir dir, outside;
  const std::string src = dir.write("a.md", "x");
  dir.symlink(outside / "gone.md", "dangling.md");
  ASSERT_TRUE(copy_file(src, dir / "dangling.md"));
  EXPECT_FALSE(test::path_exists_no_follow(outside / "gone.md"));
  EXPECT_EQ(test::read_file(dir / "dangling.md"), "x");
}

TEST(CopyFile, RefusesFoldersOnEitherSide) {
  test::TempDir dir;
  dir.mkdir("folder");
  const std::string src = dir.write("a.md", "x");
  EXPECT_EQ(copy_file(dir / "folder", dir / "b.md").error().text(),
            "the source path is neither a regular file nor a symlink to a regular file");
  EXPECT_EQ(copy_file(src, dir / "folder").error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(copy_file(dir / "missing", dir / "b.md").error().text(), "No such file or directory (os error 2)");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(copy_file(dir / "fifo", dir / "b.md").error().text(),
            "the source path is neither a regular file nor a symlink to a regular file");
}

}  // namespace
}  // namespace app_lib::fs
