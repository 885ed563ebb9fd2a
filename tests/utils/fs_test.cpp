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

#include "support/child_process.h"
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

TEST(SaveFile, ReplacesWholeContentKeepsModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string p = dir.write("a.md", "old content");
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(save_file(p, "new"));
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

TEST(SaveFile, ReplacesADanglingLinkInsteadOfWritingThroughIt) {
  test::TempDir dir, outside;
  const std::string link = dir.symlink(outside / "target.md", "a.md");
  ASSERT_TRUE(save_file(link, "inside"));
  EXPECT_FALSE(test::path_exists_no_follow(outside / "target.md"));
  struct stat st {};
  ::lstat(link.c_str(), &st);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::read_file(link), "inside");
}

TEST(SaveFile, AFailedWriteLeavesTheOldFile) {
  test::TempDir dir;
  const std::string p = dir.write("sub/a.md", "keep");
  ::chmod((dir / "sub").c_str(), 0500);
  if (::access((dir / "sub").c_str(), W_OK) == 0) GTEST_SKIP() << "running with permission overrides";
  EXPECT_FALSE(save_file(p, "lost"));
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

using test::UnnamedFiles;
enum class Writer { Save, Copy };

TEST(SaveFile, AWriteKilledHalfWayLeavesTheOldFileAndTheNextWriteClearsWhatItLeft) {
  for (const auto unnamed : {UnnamedFiles::Available, UnnamedFiles::Refused}) {
    for (const auto writer : {Writer::Save, Writer::Copy}) {
      SCOPED_TRACE(std::string(unnamed == UnnamedFiles::Available ? "unnamed files, " : "named files only, ") +
                   (writer == Writer::Save ? "save" : "copy"));
      test::TempDir dir;
      const std::string source = dir.write("source.bin", std::string(4 << 20, 's'));
      const std::string target = dir.write("a.md", "old content");
      const std::vector<std::string> clean = {"a.md", "source.bin"};
      const auto killed = test::kill_while_writing(
          [&] {
            if (writer == Writer::Save)
              (void)save_file(target, std::string(4 << 20, 'x'));
            else
              (void)copy_file(source, target);
          },
          unnamed);
      ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGXFSZ)
          << killed.status << " " << killed.output;
      EXPECT_EQ(test::read_file(target), "old content");
      const size_t left = names_in(dir.path()).size() - clean.size();
      if (unnamed == UnnamedFiles::Refused) {
        EXPECT_EQ(left, 1u);
      } else if (file_system_has_unnamed_files(dir.path())) {
        EXPECT_EQ(left, 0u);
      }
      if (writer == Writer::Copy) {
        // A tree copy does not look; every other copy clears what the killed one left.
        ASSERT_TRUE(copy_file(source, target, Leftovers::Keep));
        EXPECT_EQ(names_in(dir.path()).size(), clean.size() + left);
        ASSERT_TRUE(copy_file(source, target));
        EXPECT_EQ(test::read_file(target), std::string(4 << 20, 's'));
      } else {
        ASSERT_TRUE(save_file(target, "new"));
        EXPECT_EQ(test::read_file(target), "new");
      }
      EXPECT_EQ(names_in(dir.path()), clean);
    }
  }
}

// Users of the ownership cases: one who saves, one who owns files, and a group
// the first is not a member of.
constexpr uid_t kUser = 4321;
constexpr gid_t kUserGroup = 4321;
constexpr uid_t kOtherUser = 1234;
constexpr gid_t kSharedGroup = 2345;

TEST(SaveFile, KeepsWhatAPlainWriteKeepsAndRefusesWhatItRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users and to become one";
  struct Case {
    const char* label;
    uid_t saver;  // 0: root
    gid_t saver_group;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool second_name;
    std::string failure;  // empty: the write succeeds
    bool in_place;        // the file keeps its inode
  } cases[] = {
      {"own read-only file", kUser, kUserGroup, kUser, kUserGroup, 0444, false, "Permission denied (os error 13)", true},
      {"own file without permissions", kUser, kUserGroup, kUser, kUserGroup, 0000, false,
       "Permission denied (os error 13)", true},
      {"root and a read-only file", 0, 0, kOtherUser, kSharedGroup, 0444, false, "", false},
      {"root and another user's file", 0, 0, kOtherUser, kSharedGroup, 0640, false, "", false},
      {"own file in a group the user is not in", kUser, kUserGroup, kUser, kSharedGroup, 0664, false, "", true},
      {"another user's file the group may write", kUser, kSharedGroup, kOtherUser, kSharedGroup, 0664, false, "", true},
      {"own file with a second name", kUser, kUserGroup, kUser, kUserGroup, 0644, true, "", true},
      {"own file", kUser, kUserGroup, kUser, kUserGroup, 0644, false, "", false},
  };
  for (const auto writer : {Writer::Save, Writer::Copy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer == Writer::Save ? "save: " : "copy: ") + c.label);
      test::TempDir dir;
      // The folder belongs to the saver, who may create files in it.
      ASSERT_EQ(::chown(dir.path().c_str(), c.saver, c.saver_group), 0);
      const std::string file = dir.write("doc.md", "old");
      const std::string source = dir.write("source.txt", "new");
      ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(source.c_str(), c.saver, c.saver_group), 0);
      ASSERT_EQ(::chmod(source.c_str(), c.mode | 0400), 0);  // a copy carries these bits
      std::vector<std::string> names = {"doc.md", "source.txt"};
      if (c.second_name) {
        ASSERT_EQ(::link(file.c_str(), (dir / "other-name.md").c_str()), 0);
        names.insert(names.begin() + 1, "other-name.md");
      }
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);

      const auto child = test::run_in_child([&]() -> std::string {
        if (c.saver != 0 && !test::become_user(c.saver, c.saver_group)) return "cannot become the user";
        const IoResult<void> written =
            writer == Writer::Save ? save_file(file, "new") : copy_file(source, file).map([](uint64_t) {});
        return written ? "" : written.error().text();
      });
      ASSERT_TRUE(child.exited_normally()) << child.status;
      EXPECT_EQ(child.output, c.failure);
      EXPECT_EQ(test::read_file(file), c.failure.empty() ? "new" : "old");
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, c.owner);
      EXPECT_EQ(after.st_gid, c.group);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
      if (c.second_name) {
        EXPECT_EQ(test::read_file(dir / "other-name.md"), test::read_file(file));
      }
      EXPECT_EQ(names_in(dir.path()), names);
    }
  }
}

// A user who cannot switch users still sees their own read-only file refused
// and a second name kept.
TEST(SaveFile, RefusesAReadOnlyFileAndKeepsASecondNameForAnyUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root; the case above covers it";
  test::TempDir dir;
  const std::string locked = dir.write("locked.md", "old");
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  EXPECT_EQ(save_file(locked, "new").error().text(), "Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(locked), "old");
  const std::string linked = dir.write("linked.md", "old");
  ASSERT_EQ(::link(linked.c_str(), (dir / "second.md").c_str()), 0);
  ASSERT_TRUE(save_file(linked, "new"));
  EXPECT_EQ(test::read_file(dir / "second.md"), "new");
}

TEST(SaveFile, RemovesLeftoversOfItsOwnTargetButNotThoseOfASaveStillRunning) {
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

  ASSERT_TRUE(save_file(p, "new"));
  EXPECT_EQ(test::read_file(p), "new");
  EXPECT_FALSE(test::path_exists_no_follow(dead));
  EXPECT_EQ(test::read_file(running), "still writing");
  for (const auto& name : kept) EXPECT_TRUE(test::path_exists_no_follow(dir / name)) << name;

  // Once the lock is gone, so is the file.
  ::close(held);
  ASSERT_TRUE(save_file(p, "newer"));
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
