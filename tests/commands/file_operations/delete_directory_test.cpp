#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// Marks a file immutable for its lifetime, so that even root cannot remove it.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

TEST_F(DeleteDirectory, ARecursiveDeleteThatFailsPartWayAnswersTheCauseAndLeavesTheRest) {
  tmp.write("ws/tree/a/one.md", "1");
  const std::string locked = tmp.write("ws/tree/a/locked/file.md", "x");
  Immutable guard(ws("tree/a/locked"));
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

}  // namespace
