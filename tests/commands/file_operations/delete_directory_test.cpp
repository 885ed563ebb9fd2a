#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "commands/file_operations/file_operations.h"
#include "support/child_process.h"
#include "support/inode_flag.h"
#include "support/meddler.h"
#include "support/mounts.h"
#include "support/open_file_limit.h"
#include "utils/text.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::kFileOps;
using test::ok;
using Level = app_lib::log::Level;
using app_lib::text::quote_path;

class DeleteDirectory : public test::WorkspaceTest {
 protected:
  app_lib::Answer remove(const std::string& path, bool recursive) {
    return call("delete_directory", {{"path", path}, {"recursive", recursive}});
  }
};

TEST_F(DeleteDirectory, NeverDeletesTheWorkspaceRoot) {
  tmp.write("ws/a.md", "a");
  tmp.symlink(root, "ws/up");
  tmp.symlink(root, "root-link");
  for (const std::string& path : {root, root + "/", root + "/.", ws("up"), tmp / "root-link"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(remove(path, true), err("Cannot delete the workspace root directory"));
  }
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.md", "up"}));
}

TEST_F(DeleteDirectory, WithoutRecursionRemovesOnlyAnEmptyFolder) {
  tmp.write("ws/full/a.md", "a");
  const std::string empty = tmp.mkdir("ws/empty");
  const std::string file = tmp.write("ws/file.md", "f");
  EXPECT_EQ(remove(ws("full"), false), err("Failed to delete directory: Directory not empty (os error 39)"));
  EXPECT_EQ(remove(file, false),
            err("Security error: Invalid path '" + file + "': Path is not a directory or does not exist"));
  EXPECT_EQ(remove(outside, false),
            err("Security error: Access denied: path '" + outside + "' is outside workspace '" + root + "'"));
  test::LogCapture log;
  ASSERT_EQ(remove(empty, false), ok("null"));
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "🗑️ Deleted directory: " + quote_path(empty)));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"file.md", "full"}));
}

TEST_F(DeleteDirectory, RecursionRemovesLinksThemselvesAndLeavesTheirTargets) {
  tmp.write("outside/keep/precious.md", "p");
  tmp.write("outside/single.md", "s");
  tmp.write("ws/tree/a.md", "a");
  tmp.write("ws/tree/.hidden/deep/er/b.txt", "b");
  tmp.symlink(outside + "/keep", "ws/tree/to-folder");
  tmp.symlink(outside + "/single.md", "ws/tree/.hidden/to-file.md");
  tmp.symlink(outside + "/missing", "ws/tree/dangling");
  test::LogCapture log;
  ASSERT_EQ(remove(ws("tree"), true), ok("null"));
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "🗑️ Deleted directory (recursive): " + quote_path(ws("tree"))));
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_EQ(test::read_file(outside + "/keep/precious.md"), "p");
  EXPECT_EQ(test::read_file(outside + "/single.md"), "s");
}

TEST_F(DeleteDirectory, ARecursiveDeleteThatFailsPartWayAnswersTheCauseAndLeavesTheRest) {
  tmp.write("ws/tree/a/one.md", "1");
  const std::string locked = tmp.write("ws/tree/a/locked/file.md", "x");
  test::InodeFlag guard(ws("tree/a/locked"), FS_IMMUTABLE_FL);
  if (!guard.set()) GTEST_SKIP() << "the file system or the process cannot set the immutable flag";
  EXPECT_EQ(remove(ws("tree"), true),
            err("Failed to delete directory recursively: Operation not permitted (os error 1)"));
  EXPECT_EQ(test::read_file(locked), "x");
  EXPECT_TRUE(test::path_exists_no_follow(ws("tree/a/locked")));
}

TEST_F(DeleteDirectory, AFolderSwappedForALinkWhileTheDeleteRunsLeavesTheOutsideAlone) {
  // The outside folder holds the same names as the tree's folders, so a delete
  // that walked by path would remove them once a link stood in the way.
  std::vector<std::string> kept;
  for (int f = 0; f < 20; ++f) kept.push_back("f" + std::to_string(f) + ".md");
  for (const auto& name : kept) tmp.write("outside/keep/" + name, "p");
  std::sort(kept.begin(), kept.end());
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 20; ++f)
        tmp.write("ws/tree/sub" + std::to_string(d) + "/f" + std::to_string(f) + ".md", "x");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      // Until the delete ends, each folder in turn is moved aside, a link to the
      // outside put in its place, and the folder moved back.
      for (int d = 0; !done; d = (d + 1) % 10) {
        const std::string sub = ws("tree/sub" + std::to_string(d)), aside = ws("aside");
        if (::rename(sub.c_str(), aside.c_str()) != 0) continue;
        if (::symlink((outside + "/keep").c_str(), sub.c_str()) == 0) {
          std::this_thread::yield();
          ::unlink(sub.c_str());
        }
        (void)::rename(aside.c_str(), sub.c_str());
      }
    });
    (void)remove(ws("tree"), true);  // may fail when the swap adds entries behind its back
    done = true;
    swapper.join();
    ASSERT_EQ(names_in(outside + "/keep"), kept);
    for (const auto& name : names_in(root)) test::remove_tree(ws(name));
  }
}

// FUSE file systems list every entry with one made-up inode number, and only
// their status tells the real one: such a listing shows no inode to check.
TEST_F(DeleteDirectory, RemovesTreesWhereListingsGiveNoInodes) {
  const std::pair<const char*, std::function<test::MountResult()>> file_systems[] = {
      {"exFAT", [] { return test::Mount::exfat("uid=0,gid=0,umask=022"); }},
      {"FAT", [] { return test::Mount::fat(); }},
  };
  for (const auto& [name, mount] : file_systems) {
    SCOPED_TRACE(name);
    auto mounted = mount();
    if (!mounted) GTEST_SKIP() << mounted.error();
    const std::string top = (*mounted)->path();
    ASSERT_TRUE(harness.state->set_workspace_path(top));
    for (const char* file : {"/tree/a.md", "/tree/sub/b.md", "/tree/sub/deeper/c.md"}) {
      ASSERT_TRUE(app_lib::fs::create_dir_all(*app_lib::fs::parent(top + file)));
      test::write_file(top + file, "x");
    }
    ASSERT_TRUE(app_lib::fs::create_dir_all(top + "/tree/empty"));
    test::write_file(top + "/kept.md", "k");
    EXPECT_EQ(remove(top + "/tree", true), ok("null"));
    EXPECT_EQ(names_in(top), std::vector<std::string>{"kept.md"});
  }
}

// Overlays whose layers sit on different file systems and btrfs subvolumes
// list folders with numbers that are not the inodes they open as.
TEST_F(DeleteDirectory, RemovesWholeTreesWhoseListingsNumberFoldersOtherwiseThanTheirInodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // The lower layer: trees that came with it, one of which the overlay copies up.
  const std::string lower = tmp.mkdir("lower");
  tmp.write("lower/ws/kept.md", "k");
  tmp.write("lower/ws/from-below/a/b/f.md", "x");
  tmp.write("lower/ws/copied-up/a/g.md", "x");
  auto squashed = test::Mount::squashfs(lower);
  if (!squashed) GTEST_SKIP() << squashed.error();
  const auto grow_overlay = [](const std::string& ws) {
    test::write_file(ws + "/copied-up/a/new.md", "n");
    return app_lib::fs::create_dir_all(ws + "/made-here/sub/deeper").has_value();
  };
  const auto grow_subvolumes = [](const std::string& ws) {
    test::write_file(ws + "/kept.md", "k");
    if (!app_lib::fs::create_dir_all(ws + "/subvolumes/plain/sub")) return false;
    for (const char* name : {"one", "two"})
      if (!test::run_program({"btrfs", "-q", "subvolume", "create", ws + "/subvolumes/" + name})) return false;
    test::write_file(ws + "/subvolumes/one/f.md", "x");
    if (!app_lib::fs::create_dir_all(ws + "/subvolumes/two/d/e")) return false;
    return test::run_program({"btrfs", "-q", "subvolume", "snapshot", ws + "/subvolumes/one", ws + "/subvolumes/snap"})
        .has_value();
  };
  struct Case {
    const char* file_system;
    std::function<test::MountResult()> mount;  // the workspace is its folder "ws"
    std::function<bool(const std::string&)> grow;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"overlay of a folder on tmpfs", [&] { return test::Mount::overlay(lower); }, grow_overlay,
       {"from-below", "copied-up", "made-here"}},
      {"overlay of squashfs on tmpfs", [&] { return test::Mount::overlay((*squashed)->path()); }, grow_overlay,
       {"from-below", "copied-up", "made-here"}},
      {"btrfs with subvolumes and a snapshot", [] { return test::Mount::btrfs(); }, grow_subvolumes, {"subvolumes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_system);
    auto mounted = c.mount();
    ASSERT_TRUE(mounted) << mounted.error();
    const std::string ws = (*mounted)->path() + "/ws";
    ASSERT_TRUE(app_lib::fs::create_dir_all(ws));
    ASSERT_TRUE(c.grow(ws));
    ASSERT_TRUE(harness.state->set_workspace_path(ws));
    for (const auto& target : c.targets) EXPECT_EQ(remove(ws + "/" + target, true), ok("null")) << target;
    EXPECT_EQ(names_in(ws), std::vector<std::string>{"kept.md"});
  }
}

// The command itself, as a child process calls it: the dispatcher's workers do
// not survive a fork. The error text, or "" when the delete succeeded.
std::string delete_in_child(app_lib::AppState& state, const std::string& path) {
  const auto removed = app_lib::commands::file_operations::delete_directory(state, path, true);
  return removed ? "" : removed.error();
}

TEST_F(DeleteDirectory, AnEmptyFolderThatCannotBeReadIsRemovedAndOneWithEntriesIsLeftWithItsCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the workspace to another user";
  // Root reads every folder whatever its mode, so each delete runs in a child
  // as an ordinary user who owns the workspace and makes the tree there.
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 4321;
  for (const std::string& folder : {tmp.path(), root, outside}) ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0);
  const std::string denied = "Failed to delete directory recursively: Permission denied (os error 13)";
  struct Case {
    std::string target;
    std::vector<std::string> files;
    std::string locked;  // made unreadable (mode 0000) once the files are written
    std::string answer;
    std::string left;  // what must still be there; nothing when the whole target goes
  };
  const Case cases[] = {
      {"top", {}, "top", "", ""},
      {"tree", {"tree/a.md", "tree/b/c/d.md"}, "tree/b/c/empty", "", ""},
      {"top", {"top/f.md"}, "top", denied, "top/f.md"},
      {"tree", {"tree/full/f.md"}, "tree/full", denied, "tree/full/f.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked + (c.left.empty() ? " empty" : " with entries"));
    const auto child = test::run_in_child([&]() -> std::string {
      if (!test::become_user(kUser, kGroup)) return "cannot become the user";
      tmp.mkdir("ws/" + c.locked);
      for (const auto& file : c.files) tmp.write("ws/" + file, "x");
      if (::chmod(ws(c.locked).c_str(), 0) != 0) return "cannot lock the folder";
      return delete_in_child(*harness.state, ws(c.target));
    });
    ASSERT_TRUE(child.exited_normally());
    EXPECT_EQ(child.output, c.answer);
    if (c.left.empty())
      EXPECT_FALSE(test::path_exists_no_follow(ws(c.target)));
    else
      EXPECT_EQ(test::read_file(ws(c.left)), "x");
    test::remove_tree(ws(c.target));
  }
}

TEST_F(DeleteDirectory, AMountPointIsNeverEnteredAndTheWorkspaceMountedBelowItselfIsNeverDeleted) {
  // In a child with mounts of its own, which go when it ends.
  struct Case {
    std::string source;  // bound there; a fresh memory file system when empty
    std::string mount_point;
    std::string target;
    std::string answer;
  };
  const std::string busy = "Failed to delete directory recursively: Device or resource busy (os error 16)";
  const Case cases[] = {
      {"", "tree/mnt", "tree", busy},
      {root, "a/b", "a/b", "Cannot delete the workspace root directory"},
      // Entered, it would empty the workspace's parent up to the workspace itself.
      {tmp.path(), "c/d", "c/d", busy},
  };
  tmp.write("ws/tree/a.md", "a");
  const std::string beside = tmp.write("outside/beside.md", "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point);
    tmp.mkdir("ws/" + c.mount_point);
    const std::string point = ws(c.mount_point);
    const auto child = test::run_in_child([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "skip: no mount namespace";
      const bool mounted = c.source.empty() ? ::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr) == 0
                                            : ::mount(c.source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (!mounted) return "skip: cannot mount";
      tmp.write("ws/" + c.mount_point + "/kept.md", "k");
      std::string answer = delete_in_child(*harness.state, ws(c.target));
      if (test::read_file(point + "/kept.md") != "k") answer += " (and the mounted kept.md went)";
      return answer;
    });
    ASSERT_TRUE(child.exited_normally());
    if (child.output.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, c.answer);
    EXPECT_EQ(test::read_file(beside), "b");
    EXPECT_EQ(test::read_file(ws("tree/a.md")), "a");
  }
}

// Makes `depth` folders named "d" below `top`, each inside the last, by
// descriptor: no path longer than a name is ever used.
bool make_chain(const std::string& top, int depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    const int below = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = below;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Removes what is left of a chain from make_chain, and `top`, when it goes. By
// descriptor: the fixture's removal goes by path, which stops at PATH_MAX.
class ChainCleanup {
 public:
  explicit ChainCleanup(std::string top) : top_(std::move(top)) {}
  ~ChainCleanup() {
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int depth = 0;
    for (int below; (below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
      ::close(fd);
      fd = below;
    }
    for (; depth > 0 && fd >= 0; --depth) {
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
    ::rmdir(top_.c_str());
  }
  ChainCleanup(const ChainCleanup&) = delete;
  ChainCleanup& operator=(const ChainCleanup&) = delete;

 private:
  std::string top_;
};

// Drops every inode nothing holds, as memory pressure does, again and again
// until stopped.
void drop_inodes(const std::atomic<bool>& stopping) {
  while (!stopping) {
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "2", 1);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// On overlays whose layers sit on different file systems and on FAT and exFAT
// a folder's number lasts only while its inode is in memory: the kernel drops
// one that nothing holds and numbers it afresh on the next lookup.
TEST_F(DeleteDirectory, RemovesWholeTreesWhileTheKernelDropsCachedInodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to drop caches";
  const std::string lower = tmp.mkdir("lower");
  auto squashed = test::Mount::squashfs(lower);
  if (!squashed) GTEST_SKIP() << squashed.error();
  struct Case {
    const char* file_system;
    std::function<test::MountResult()> mount;
    int files;  // in each large folder
    // The open-file limit of a child that deletes, so that only a few of the
    // listed folders can be held; none: the test's own.
    rlim_t descriptors;
  };
  const auto overlay_of_folder = [&] { return test::Mount::overlay(lower); };
  const auto overlay_of_squashfs = [&] { return test::Mount::overlay((*squashed)->path()); };
  const auto ext4 = [] { return test::Mount::ext4(64 << 10); };
  const Case cases[] = {
      {"overlay of a folder on tmpfs", overlay_of_folder, 1500, 0},
      {"overlay of squashfs on tmpfs", overlay_of_squashfs, 1500, 0},
      {"exFAT through FUSE", [] { return test::Mount::exfat("uid=0,gid=0,umask=022"); }, 300, 0},
      {"FAT through FUSE", [] { return test::Mount::fat(); }, 50, 0},
      {"ext4", ext4, 1500, 0},
      {"btrfs", [] { return test::Mount::btrfs(); }, 1500, 0},
      {"overlay of a folder on tmpfs, 16 descriptors", overlay_of_folder, 1500, 16},
      {"overlay of squashfs on tmpfs, 16 descriptors", overlay_of_squashfs, 1500, 16},
      {"ext4, 16 descriptors", ext4, 1500, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_system);
    auto mounted = c.mount();
    ASSERT_TRUE(mounted) << mounted.error();
    const std::string ws = (*mounted)->path() + "/ws";
    // Large folders and small ones made in turn, so that the walk meets small
    // ones listed long before it enters them, whichever order the listing has.
    for (int big = 0; big < 8; ++big) {
      const std::string large = ws + "/tree/large" + std::to_string(big);
      ASSERT_TRUE(app_lib::fs::create_dir_all(large));
      for (int f = 0; f < c.files; ++f) test::write_file(large + "/f" + std::to_string(f) + ".md", "x");
      for (int small = 0; small < 3; ++small)
        ASSERT_TRUE(app_lib::fs::create_dir_all(ws + "/tree/small" + std::to_string(big) + "-" +
                                                std::to_string(small) + "/in"));
    }
    // Deeper than the folders a walk keeps open under the lowered limit, so
    // that it climbs back through folders it reopens.
    ASSERT_TRUE(make_chain(ws + "/tree/large0", 40));
    test::write_file(ws + "/kept.md", "k");
    ASSERT_TRUE(harness.state->set_workspace_path(ws));
    test::Meddler dropper(drop_inodes);
    std::string answer;
    if (c.descriptors == 0) {
      const auto removed = remove(ws + "/tree", true);
      answer = !removed ? removed.error() : *removed == "null" ? "" : "answered " + *removed;
    } else {
      const auto child = test::run_in_child([&]() -> std::string {
        test::OpenFileLimit limit;
        if (!limit.lower_to(c.descriptors)) return "cannot lower the open-file limit";
        return delete_in_child(*harness.state, ws + "/tree");
      });
      answer = child.exited_normally() ? child.output : "the child did not end normally";
    }
    dropper.stop();
    EXPECT_EQ(answer, "");
    EXPECT_EQ(names_in(ws), std::vector<std::string>{"kept.md"});
  }
}

// Far more folders side by side than the walk may hold open at once, in a
// child whose open-file limit leaves the deletes a share of 64 descriptors: on
// FAT and exFAT the folders it cannot hold yet are numbered afresh as the
// kernel drops their inodes, and no handle outlasts that.
TEST_F(DeleteDirectory, RemovesFoldersFarWiderThanItMayHoldWhileTheKernelDropsCachedInodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to drop caches";
  struct Case {
    const char* file_system;
    std::function<test::MountResult()> mount;
    int width;
  };
  const Case cases[] = {
      {"exFAT through FUSE", [] { return test::Mount::exfat("uid=0,gid=0,umask=022"); }, 400},
      {"FAT through FUSE", [] { return test::Mount::fat(); }, 120},
  };
  for (const auto& c : cases) {
    auto mounted = c.mount();
    ASSERT_TRUE(mounted) << mounted.error();
    const std::string ws = (*mounted)->path() + "/ws";
    ASSERT_TRUE(app_lib::fs::create_dir_all(ws));
    ASSERT_TRUE(harness.state->set_workspace_path(ws));
    for (const int deletes : {1, 2}) {
      SCOPED_TRACE(std::string(c.file_system) + ", " + std::to_string(deletes) + " at once");
      std::vector<std::string> trees;
      for (int t = 0; t < deletes; ++t) {
        trees.push_back(ws + "/tree" + std::to_string(t));
        for (int d = 0; d < c.width; ++d) {
          const std::string folder = trees.back() + "/d" + std::to_string(d);
          ASSERT_TRUE(app_lib::fs::create_dir_all(folder + "/empty"));
          test::write_file(folder + "/note.md", "x");
        }
      }
      test::write_file(ws + "/kept.md", "k");
      test::Meddler dropper(drop_inodes);
      const auto child = test::run_in_child(
          [&]() -> std::string {
            test::OpenFileLimit limit;
            if (!limit.lower_to(256)) return "cannot lower the open-file limit";
            std::vector<std::string> answers(trees.size());
            std::vector<std::thread> threads;
            for (size_t t = 0; t < trees.size(); ++t)
              threads.emplace_back([&, t] { answers[t] = delete_in_child(*harness.state, trees[t]); });
            for (auto& thread : threads) thread.join();
            std::string failed;
            for (const auto& answer : answers) failed += answer;
            return failed;
          },
          120);
      dropper.stop();
      EXPECT_TRUE(child.exited_normally());
      EXPECT_EQ(child.output, "");
      EXPECT_EQ(names_in(ws), std::vector<std::string>{"kept.md"});
    }
  }
}

TEST_F(DeleteDirectory, RemovesATreeFarDeeperThanTheOpenFileLimitAndTheStackWouldAllow) {
  const std::string deep = tmp.mkdir("ws/deep");
  ChainCleanup cleanup(deep);
  ASSERT_TRUE(make_chain(deep, 30000));
  // In a child process, so that the lowered limit and a crash stay there. The
  // dispatcher's pool belongs to the whole process, so the child calls the
  // command itself, on a thread with the usual desktop stack.
  const auto child = test::run_in_child(
      [&]() -> std::string {
        test::OpenFileLimit limit;
        if (!limit.lower_to(1024)) return "cannot lower the open-file limit";
        struct Run {
          app_lib::AppState* state;
          const std::string* path;
          app_lib::Result<void> removed;
        } run{harness.state.get(), &deep, {}};
        pthread_attr_t attributes;
        pthread_t thread;
        if (::pthread_attr_init(&attributes) != 0 || ::pthread_attr_setstacksize(&attributes, 2 << 20) != 0 ||
            ::pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* r = static_cast<Run*>(argument);
                  r->removed = app_lib::commands::file_operations::delete_directory(*r->state, *r->path, true);
                  return nullptr;
                },
                &run) != 0 ||
            ::pthread_join(thread, nullptr) != 0)
          return "cannot run a thread with a 2 MB stack";
        return run.removed ? "" : run.removed.error();
      },
      120);
  ASSERT_TRUE(WIFEXITED(child.status)) << "the delete was killed by signal " << WTERMSIG(child.status);
  EXPECT_EQ(child.output, "");
  EXPECT_FALSE(test::path_exists_no_follow(deep));
}

TEST_F(DeleteDirectory, RemovesADeepTreeUnderASixteenDescriptorLimit) {
  // Deeper than the limit, so the walk must give up the descriptors of the
  // folders above it; a large folder beside it as well.
  const std::string tree = tmp.mkdir("ws/tree");
  ChainCleanup cleanup(tree);
  ASSERT_TRUE(make_chain(tree, 40));
  for (int i = 0; i < 3000; ++i) tmp.write("ws/tree/files/f" + std::to_string(i) + ".md", "x");
  const auto child = test::run_in_child([&]() -> std::string {
    test::OpenFileLimit limit;
    if (!limit.lower_to(16)) return "cannot lower the open-file limit";
    return delete_in_child(*harness.state, tree);
  });
  ASSERT_TRUE(child.exited_normally());
  EXPECT_EQ(child.output, "");
  EXPECT_FALSE(test::path_exists_no_follow(tree));
}

TEST_F(DeleteDirectory, RemovesAWideTreeWhenTheProcessHasOnlyAFewDescriptorsLeft) {
  // Everything else the process holds leaves the walk twelve descriptors, so it
  // runs out in the middle of listings and lets go of folders it held, which
  // a later listing finds again.
  for (int d = 0; d < 300; ++d)
    for (const char* below : {"/a/note.md", "/b/note.md"})
      tmp.write("ws/tree/d" + std::to_string(d) + below, "x");
  const std::string tree = ws("tree");
  ChainCleanup cleanup(tree);
  ASSERT_TRUE(make_chain(ws("tree/d0"), 40));
  const auto child = test::run_in_child([&]() -> std::string {
    test::OpenFileLimit limit;
    if (!limit.lower_to(256)) return "cannot lower the open-file limit";
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < 12 && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    return delete_in_child(*harness.state, tree);
  });
  ASSERT_TRUE(child.exited_normally());
  EXPECT_EQ(child.output, "");
  EXPECT_FALSE(test::path_exists_no_follow(tree));
}

TEST_F(DeleteDirectory, ADeepTreeIsRemovedWholeThroughTheFoldersItReopensOnTheWayBack) {
  // Far deeper than the folders the walk keeps open, with files, links and side
  // branches on both sides of where it starts to give them up.
  tmp.write("outside/keep/precious.md", "p");
  tmp.write("outside/single.md", "s");
  std::string level = "ws/deep";
  for (int depth = 0; depth <= 120; ++depth, level += "/d") {
    tmp.mkdir(level);
    if (depth % 15 != 0 && depth != 31 && depth != 32 && depth != 33 && depth != 120) continue;
    tmp.write(level + "/a.md", "a");
    tmp.write(level + "/side/s/b.md", "b");
    tmp.mkdir(level + "/empty");
    tmp.symlink(outside + "/keep", level + "/to-folder");
    tmp.symlink(outside + "/single.md", level + "/to-file.md");
    tmp.symlink(outside + "/missing", level + "/dangling");
  }
  ASSERT_EQ(remove(ws("deep"), true), ok("null"));
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_EQ(names_in(outside + "/keep"), std::vector<std::string>{"precious.md"});
  EXPECT_EQ(test::read_file(outside + "/keep/precious.md"), "p");
  EXPECT_EQ(test::read_file(outside + "/single.md"), "s");
}

TEST_F(DeleteDirectory, AFolderMovedOutOfTheTreeWhileTheDeleteRunsLeavesTheOutsideAlone) {
  // The tree is far deeper than the folders the walk keeps open, so climbing
  // back it reopens each one through "..". While the folder 40 deep stands in
  // outside/keep, its ".." is keep, where the empty "d" is what a walk that
  // trusted ".." would remove next.
  tmp.mkdir("outside/keep/d");
  tmp.write("outside/keep/f.md", "p");
  std::string moved = ws("tree");
  for (int depth = 0; depth < 40; ++depth) moved += "/d";
  const std::string aside = outside + "/keep/moved";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(make_chain(tmp.mkdir("ws/tree"), 100));
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done) {
        if (::rename(moved.c_str(), aside.c_str()) != 0) continue;
        std::this_thread::yield();
        (void)::rename(aside.c_str(), moved.c_str());
      }
    });
    // Fails when the move is seen; may also fail when the folder comes back behind the walk.
    (void)remove(ws("tree"), true);
    done = true;
    mover.join();
    test::remove_tree(aside);  // left there when the walk removed its old parent meanwhile
    ASSERT_EQ(names_in(outside + "/keep"), (std::vector<std::string>{"d", "f.md"}));
    ASSERT_EQ(test::read_file(outside + "/keep/f.md"), "p");
    test::remove_tree(ws("tree"));
  }
}

}  // namespace
