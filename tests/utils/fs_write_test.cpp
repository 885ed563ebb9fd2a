// Saves and copies: what a replacement keeps, where a write goes in place
// instead, and what a failed or killed write leaves.

#include "utils/fs.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/inode_flag.h"
#include "support/mounts.h"
#include "support/temp_dir.h"

namespace app_lib::fs {
namespace {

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

using test::names_in;

bool file_system_has_unnamed_files(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

using test::UnnamedFiles;
enum class Writer { Save, Copy };

TEST(SaveFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir dir;
  const std::string p = dir.write("a.md", "keep");
  {
    test::FileSizeLimit limit(64 << 10);
    EXPECT_EQ(save_file(p, std::string(1 << 20, 'x')).error().text(), "File too large (os error 27)");
  }
  EXPECT_EQ(test::read_file(p), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.md"});
}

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

// Runs `write` in a child process as `uid`:`gid` (root only), answering its
// error text, or "" when it succeeds.
std::string written_as(uid_t uid, gid_t gid, const std::function<IoResult<void>()>& write) {
  const auto child = test::run_in_child([&]() -> std::string {
    if (!test::become_user(uid, gid)) return "cannot become the user";
    const auto written = write();
    return written ? "" : written.error().text();
  });
  return child.exited_normally() ? child.output : "the child ended with status " + std::to_string(child.status);
}

// Writes "new" to `target`: a save, or a copy of `source`, which holds it.
IoResult<void> write_with(Writer writer, const std::string& source, const std::string& target) {
  if (writer == Writer::Save) return save_file(target, "new");
  return copy_file(source, target).map([](uint64_t) {});
}

const char* label(Writer writer) { return writer == Writer::Save ? "save" : "copy"; }

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Creates files in `folder` until the file system has no inode left.
void use_up_inodes(const std::string& folder) {
  for (int i = 0;; ++i) {
    const int fd = ::open((folder + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) break;
    ::close(fd);
  }
}

// Where no temporary file can be made beside a file, a plain write still
// succeeds in it, and so does a save; a new file there is created or refused
// as a plain write would be.
TEST(SaveFile, WritesInPlaceWhereNoTemporaryFileCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount, set inode flags and become another user";
  enum class Where { ReadOnlyFolder, NoFreeInodes, ImmutableFolder, AppendOnlyFolder };
  struct Case {
    const char* label;
    Where where;
    std::string new_file_failure;  // empty: a new file is created
  } cases[] = {
      {"a writable file in a folder the user may not write", Where::ReadOnlyFolder, "Permission denied (os error 13)"},
      {"a file system with no free inodes", Where::NoFreeInodes, "No space left on device (os error 28)"},
      {"an immutable folder", Where::ImmutableFolder, "Operation not permitted (os error 1)"},
      {"an append-only folder", Where::AppendOnlyFolder, ""},
  };
  for (const auto writer : {Writer::Save, Writer::Copy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(label(writer)) + ": " + c.label);
      test::TempDir dir;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      const std::string source = dir.write("source.txt", "new");
      ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
      std::unique_ptr<test::Mount> mount;
      std::string folder = dir.mkdir("folder");
      if (c.where == Where::NoFreeInodes) {
        auto mounted = test::Mount::tmpfs("nr_inodes=64");
        if (!mounted) GTEST_SKIP() << mounted.error();
        mount = std::move(*mounted);
        folder = mount->path();
      }
      const std::string file = test::write_file(folder + "/doc.md", "old");
      const std::string missing = folder + "/new.md";
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      const ino_t inode = status_of(file).st_ino;
      std::optional<test::InodeFlag> flag;
      if (c.where == Where::NoFreeInodes) use_up_inodes(folder);
      if (c.where == Where::ReadOnlyFolder) {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
      }
      if (c.where == Where::ImmutableFolder) flag.emplace(folder, FS_IMMUTABLE_FL);
      if (c.where == Where::AppendOnlyFolder) flag.emplace(folder, FS_APPEND_FL);
      if (flag && !flag->set()) GTEST_SKIP() << "the file system cannot set inode flags";
      const std::vector<std::string> before = names_in(folder);

      const auto write = [&](const std::string& target) {
        if (c.where != Where::ReadOnlyFolder) {
          const auto written = write_with(writer, source, target);
          return written ? std::string() : written.error().text();
        }
        return written_as(kUser, kUserGroup, [&] { return write_with(writer, source, target); });
      };
      EXPECT_EQ(write(file), "");
      EXPECT_EQ(test::read_file(file), "new");
      EXPECT_EQ(status_of(file).st_ino, inode);
      EXPECT_EQ(names_in(folder), before);
      EXPECT_EQ(write(missing), c.new_file_failure);
      if (c.new_file_failure.empty()) {
        EXPECT_EQ(test::read_file(missing), "new");
      } else {
        EXPECT_EQ(names_in(folder), before);
      }
      flag.reset();  // lets the folder's clean-up remove what is in it
    }
  }
}

// File systems of USB sticks show owners and modes they cannot change: exFAT
// mounted for everyone has every file root's with mode 0777, and FAT through
// FUSE has no chmod at all. A save or a copy that needs to change nothing
// changes nothing there, and a copy's mode is taken where it can be.
TEST(SaveFile, AsksToChangeOnlyWhatDiffersAndTakesACopysModeWhereItCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* label;
    std::function<test::MountResult()> mount;
    bool as_user;
    mode_t mode;  // of every file there
  } cases[] = {
      {"exFAT for everyone, another user", [] { return test::Mount::exfat("uid=0,gid=0,umask=0"); }, true, 0777},
      {"FAT without chmod", [] { return test::Mount::fat(); }, false, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto mounted = c.mount();
    if (!mounted) GTEST_SKIP() << mounted.error();
    const std::string folder = (*mounted)->path();
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // A source elsewhere, whose mode the stick cannot take.
    const std::string outside_source = dir.write("source.txt", "new");
    ASSERT_EQ(::chmod(outside_source.c_str(), 0604), 0);
    const std::string inside_source = test::write_file(folder + "/source.md", "new");
    const std::string doc = test::write_file(folder + "/doc.md", "old");
    ASSERT_EQ(status_of(doc).st_mode & 07777, c.mode);
    const auto run = [&](const std::function<IoResult<void>()>& write) {
      if (c.as_user) return written_as(kUser, kUserGroup, write);
      const auto written = write();
      return written ? std::string() : written.error().text();
    };
    const auto copy = [](const std::string& from, const std::string& to) {
      return [=] { return copy_file(from, to).map([](uint64_t) {}); };
    };
    struct Step {
      const char* label;
      std::function<IoResult<void>()> write;
      std::string target, content;
    } steps[] = {
        {"save over a file", [&] { return save_file(doc, "saved"); }, doc, "saved"},
        {"save it again", [&] { return save_file(doc, "saved again"); }, doc, "saved again"},
        {"save nothing", [&] { return save_file(doc, ""); }, doc, ""},
        {"copy onto a file", copy(inside_source, doc), doc, "new"},
        {"copy from elsewhere onto a file", copy(outside_source, doc), doc, "new"},
        {"copy to a new name", copy(inside_source, folder + "/copy.md"), folder + "/copy.md", "new"},
        {"copy from elsewhere to a new name", copy(outside_source, folder + "/other.md"), folder + "/other.md", "new"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.label);
      EXPECT_EQ(run(step.write), "");
      EXPECT_EQ(test::read_file(step.target), step.content);
      EXPECT_EQ(status_of(step.target).st_mode & 07777, c.mode);
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"copy.md", "doc.md", "other.md", "source.md"}));
  }
}

// A copy in place onto a file the user may write but not own: the content is
// copied, and the source's mode, which only the owner could set, is left.
TEST(CopyFile, ACopysModeIsBestEffort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user and to become one";
  test::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUserGroup), 0);
  const std::string source = dir.write("source.md", "new");
  ASSERT_EQ(::chown(source.c_str(), kUser, kUserGroup), 0);
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
  const std::string theirs = dir.write("theirs.md", "old");
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  EXPECT_EQ(written_as(kUser, kUserGroup, [&] { return copy_file(source, theirs).map([](uint64_t) {}); }), "");
  EXPECT_EQ(test::read_file(theirs), "new");
  const struct stat st = status_of(theirs);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A copy takes its source's permission bits, never its set-id or sticky bits,
// as cp does without --preserve: root's copy of another user's set-user-ID
// program is no such program of root's, and an owner's copy in place, whose
// mode is set once the content is in, gets none either.
TEST(CopyFile, TakesThePermissionBitsButNoSetIdOrStickyBit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user and to become one";
  enum class Onto { NewFile, RootsFile, OwnLinkedFile };
  const struct {
    const char* label;
    Onto onto;
  } destinations[] = {
      {"root, to a new file", Onto::NewFile},
      {"root, onto root's 0644 file", Onto::RootsFile},
      {"the owner, in place onto its hard-linked 0644 file", Onto::OwnLinkedFile},
  };
  for (const mode_t source_mode : {mode_t{04755}, mode_t{02755}, mode_t{01755}}) {
    for (const auto& d : destinations) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", source_mode);
      SCOPED_TRACE(std::string(mode) + " source, " + d.label);
      test::TempDir dir;
      ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUserGroup), 0);
      const std::string source = dir.write("tool.sh", "#!/bin/sh\n");
      ASSERT_EQ(::chown(source.c_str(), kUser, kUserGroup), 0);
      ASSERT_EQ(::chmod(source.c_str(), source_mode), 0);
      const std::string target = dir / "copy.sh";
      if (d.onto != Onto::NewFile) {
        test::write_file(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      }
      const bool by_owner = d.onto == Onto::OwnLinkedFile;
      if (by_owner) {
        ASSERT_EQ(::chown(target.c_str(), kUser, kUserGroup), 0);
        ASSERT_EQ(::link(target.c_str(), (dir / "second.sh").c_str()), 0);
      }
      const ino_t inode = d.onto == Onto::NewFile ? 0 : status_of(target).st_ino;
      const auto copy = [&] { return copy_file(source, target).map([](uint64_t) {}); };
      if (by_owner) {
        EXPECT_EQ(written_as(kUser, kUserGroup, copy), "");
      } else {
        ASSERT_TRUE(copy());
      }
      EXPECT_EQ(test::read_file(target), "#!/bin/sh\n");
      const struct stat st = status_of(target);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(st.st_uid, by_owner ? kUser : 0u);
      if (by_owner) {
        EXPECT_EQ(st.st_ino, inode) << "written in place";
      }
    }
  }
}

std::optional<std::string> acl_text(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (!acl) return std::nullopt;
  char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
  std::optional<std::string> out;
  if (text) out = text;
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

bool set_acl(const std::string& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_from_text(text);
  const bool set = acl && ::acl_set_file(path.c_str(), type, acl) == 0;
  if (acl) ::acl_free(acl);
  return set;
}

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

// A replacement keeps the extended attributes and the access control list of
// the file it replaces, with the mask the file had (the group bits of its
// mode), as a plain write into the file would.
TEST(SaveFile, KeepsExtendedAttributesAndTheAccessControlList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr const char* kAcl = "user::rw-,user:1234:rw-,group::r--,mask::rw-,other::r--";
  for (const auto writer : {Writer::Save, Writer::Copy}) {
    for (const uid_t saver : {uid_t{0}, kUser}) {
      SCOPED_TRACE(std::string(label(writer)) + (saver == 0 ? " by root" : " by the file's owner"));
      test::TempDir dir;
      ASSERT_EQ(::chown(dir.path().c_str(), saver, saver), 0);
      const std::string file = dir.write("doc.md", "old");
      const std::string source = dir.write("source.md", "new");
      for (const auto& p : {file, source}) {
        ASSERT_EQ(::chown(p.c_str(), saver, saver), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
      }
      if (!set_acl(file, kAcl)) GTEST_SKIP() << "the file system has no access control lists";
      ASSERT_EQ(::chmod(source.c_str(), 0664), 0);  // the mode a copy takes: the same mask
      ASSERT_EQ(::lsetxattr(file.c_str(), "user.tag", "x", 1, 0), 0);
      const ino_t inode = status_of(file).st_ino;
      const auto write = [&] { return write_with(writer, source, file); };
      if (saver == 0) {
        ASSERT_TRUE(write());
      } else {
        ASSERT_EQ(written_as(saver, saver, write), "");
      }
      EXPECT_EQ(test::read_file(file), "new");
      EXPECT_NE(status_of(file).st_ino, inode) << "replaced, not written in place";
      EXPECT_EQ(acl_text(file), kAcl);
      EXPECT_EQ(status_of(file).st_mode & 07777, 0664u);
      EXPECT_EQ(attribute(file, "user.tag"), "x");
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.md", "source.md"}));
    }
  }
}

// After root saves a read-only file whose access control list lets another
// user write it, that user still may.
TEST(SaveFile, AnAccessControlListKeepsGrantingWhatItGranted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.write("doc.md", "old");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  if (!set_acl(file, "user::r--,user:4321:rw-,group::r--,mask::rw-,other::r--"))
    GTEST_SKIP() << "the file system has no access control lists";
  ASSERT_TRUE(save_file(file, "by root"));
  EXPECT_EQ(written_as(kUser, kUserGroup, [&] { return save_file(file, "by the user"); }), "");
  EXPECT_EQ(test::read_file(file), "by the user");
}

// A file without an access control list gets none from its folder's default
// one when it is replaced.
TEST(SaveFile, AFileWithoutAnAccessControlListGetsNoneFromItsFolder) {
  test::TempDir dir;
  const std::string file = dir.write("doc.md", "old");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  if (!set_acl(dir.path(), "user::rwx,user:1234:rwx,group::r-x,mask::rwx,other::r-x", ACL_TYPE_DEFAULT))
    GTEST_SKIP() << "the file system has no access control lists";
  ASSERT_TRUE(save_file(file, "new"));
  EXPECT_EQ(acl_text(file), "user::rw-,group::r--,other::---");
  EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
  // A new file takes the folder's default, as any new file there does.
  ASSERT_TRUE(save_file(dir / "new.md", "new"));
  EXPECT_NE(acl_text(dir / "new.md")->find("user:1234:"), std::string::npos);
}

// A save with nothing to write clears what a plain write's truncation clears:
// the set-id bits where the caller has no CAP_FSETID, and none of root's. A
// twin of the file, truncated by the same caller, shows what that is.
TEST(SaveFile, AnEmptySaveClearsWhatATruncationClears) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  struct Case {
    const char* label;
    uid_t saver;  // 0: root
    mode_t mode;
    bool second_name;  // written in place
  } cases[] = {
      {"the owner, set-user-ID", kUser, 04755, false},
      {"the owner, set-group-ID", kUser, 02775, false},
      {"the owner in place, set-user-ID", kUser, 04755, true},
      {"root, set-user-ID", 0, 04755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUserGroup), 0);
    const std::string file = dir.write("doc.md", "old");
    const std::string twin = dir.write("twin.md", "old");
    for (const auto& p : {file, twin}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUserGroup), 0);
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    }
    if (c.second_name) {
      ASSERT_EQ(::link(file.c_str(), (dir / "second.md").c_str()), 0);
    }
    const ino_t inode = status_of(file).st_ino;
    const auto child = test::run_in_child([&]() -> std::string {
      if (c.saver != 0 && !test::become_user(c.saver, kUserGroup)) return "cannot become the user";
      const int fd = ::open(twin.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || ::close(fd) != 0) return "cannot truncate the twin";
      const auto saved = save_file(file, "");
      return saved ? "" : saved.error().text();
    });
    ASSERT_TRUE(child.exited_normally()) << child.status;
    EXPECT_EQ(child.output, "");
    EXPECT_EQ(test::read_file(file), "");
    const struct stat st = status_of(file);
    EXPECT_EQ(st.st_mode & 07777, status_of(twin).st_mode & 07777);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_ino == inode, c.second_name);
  }
}

// New content never carries a file capability, whoever writes it: the kernel
// drops it on every write and truncation, root's included. An owner who could
// not set one on a temporary file still gets the file replaced, not written
// in place.
TEST(SaveFile, NewContentCarriesNoFileCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a file capability and to become another user";
  struct Case {
    const char* label;
    Writer writer;
    uid_t writer_uid;  // 0: root
    std::string content;
  } cases[] = {
      {"root saves nothing", Writer::Save, 0, ""},
      {"root saves new content", Writer::Save, 0, "new"},
      {"root copies an empty file", Writer::Copy, 0, ""},
      {"the owner saves new content", Writer::Save, kUser, "new"},
      {"the owner copies an empty file", Writer::Copy, kUser, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUserGroup), 0);
    const std::string file = dir.write("tool", "old");
    const std::string source = dir.write("source", c.content);
    for (const auto& p : {file, source}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUserGroup), 0);
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    if (!test::run_program({"setcap", "cap_net_raw+ep", file}) || attribute(file, "security.capability") == "<none>")
      GTEST_SKIP() << "setcap is missing or the file system takes no file capabilities";
    const ino_t inode = status_of(file).st_ino;
    const auto write = [&]() -> IoResult<void> {
      if (c.writer == Writer::Save) return save_file(file, c.content);
      return copy_file(source, file).map([](uint64_t) {});
    };
    if (c.writer_uid == 0) {
      ASSERT_TRUE(write());
    } else {
      ASSERT_EQ(written_as(c.writer_uid, kUserGroup, write), "");
    }
    EXPECT_EQ(test::read_file(file), c.content);
    EXPECT_EQ(attribute(file, "security.capability"), "<none>");
    const struct stat st = status_of(file);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_NE(st.st_ino, inode) << "replaced, not written in place";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"source", "tool"}));
  }
}

// What a write in place leaves when the disk is full: the file as it was, its
// mode, its time and the file system's free space included.
TEST(SaveFile, AFailedWriteInPlaceLeavesTheFileExactlyAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* label;
    Writer writer;
    std::function<test::MountResult()> mount;
    size_t free_bytes;  // left once the disk is filled
  } cases[] = {
      {"copy of a 0600 source on a full tmpfs", Writer::Copy, [] { return test::Mount::tmpfs("size=1m"); }, 0},
      {"save on ext4 with 511 KB free", Writer::Save, [] { return test::Mount::ext4(4096); }, 511 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto mounted = c.mount();
    if (!mounted) GTEST_SKIP() << mounted.error();
    const std::string folder = (*mounted)->path() + "/notes";  // beside ext4's lost+found
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    test::TempDir dir;
    const std::string source = dir.write("source.md", std::string(1 << 20, 's'));
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    // A second name makes the write go in place.
    const std::string old_content(100 << 10, 'o');
    const std::string file = test::write_file(folder + "/doc.md", old_content);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::link(file.c_str(), (folder + "/second.md").c_str()), 0);
    const timespec old_time = {1000000000, 0};
    const timespec times[2] = {old_time, old_time};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(folder.c_str(), &fs), 0);
    const size_t fill = fs.f_bavail * fs.f_frsize - std::min<size_t>(c.free_bytes, fs.f_bavail * fs.f_frsize);
    {
      const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      const std::string block(64 << 10, 'f');
      for (size_t done = 0; done < fill;) {
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), fill - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
    ASSERT_EQ(::statvfs(folder.c_str(), &fs), 0);
    const auto free_before = fs.f_bfree;
    const struct stat before = status_of(file);

    const auto written = c.writer == Writer::Save ? save_file(file, std::string(1 << 20, 'n'))
                                                  : copy_file(source, file).map([](uint64_t) {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "No space left on device (os error 28)");
    EXPECT_EQ(test::read_file(file), old_content);
    const struct stat after = status_of(file);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_mtim.tv_sec, old_time.tv_sec);
    ASSERT_EQ(::statvfs(folder.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_bfree, free_before);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"doc.md", "filler", "second.md"}));
  }
}

// Any existing entry but a folder is written only by a caller who may write
// it; a FIFO or device node that the caller may write is replaced, never
// written into.
TEST(SaveFile, ANodeTheCallerMayNotWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes and to become another user";
  struct Case {
    const char* label;
    mode_t mode;
    dev_t device;
    std::string failure;  // empty: replaced by the user's file
  } cases[] = {
      {"root's 0600 FIFO", S_IFIFO | 0600, 0, "Permission denied (os error 13)"},
      {"root's 0600 character device", S_IFCHR | 0600, makedev(1, 3), "Permission denied (os error 13)"},
      {"root's 0666 FIFO", S_IFIFO | 0666, 0, ""},
  };
  for (const auto writer : {Writer::Save, Writer::Copy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(label(writer)) + ": " + c.label);
      test::TempDir dir;
      ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUserGroup), 0);
      const std::string source = dir.write("source.md", "new");
      ASSERT_EQ(::chown(source.c_str(), kUser, kUserGroup), 0);
      const std::string node = dir / "node.md";
      ASSERT_EQ(::mknod(node.c_str(), c.mode, c.device), 0);
      ASSERT_EQ(::chmod(node.c_str(), c.mode & 07777), 0);
      EXPECT_EQ(written_as(kUser, kUserGroup, [&] { return write_with(writer, source, node); }), c.failure);
      const struct stat st = status_of(node);
      if (c.failure.empty()) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(test::read_file(node), "new");
      } else {
        EXPECT_EQ(st.st_mode, c.mode);
        EXPECT_EQ(st.st_uid, 0u);
      }
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"node.md", "source.md"}));
    }
  }
}

}  // namespace
}  // namespace app_lib::fs
