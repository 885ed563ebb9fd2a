// Recursive deletes of wide trees, as many at once as leave one worker free,
// while the other commands go on, all under a desktop session's open-file
// limit. A program of its own: the limit, soft and hard, is the whole
// process's from the start, and cannot be raised again.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "lib/dispatch.h"
#include "support/meddler.h"
#include "support/mounts.h"
#include "support/open_file_limit.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::ok;
using ::testing::AnyOf;
using ::testing::IsEmpty;

constexpr rlim_t kDesktopLimit = 1024;

size_t open_descriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(listing))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(listing);
  return count - 1;  // the listing's own
}

// `width` folders below the new folder `top`, each with one note, made by descriptor.
bool make_wide(const std::string& top, int width) {
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  const int tree = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool made = tree >= 0;
  for (int d = 0; made && d < width; ++d) {
    const std::string name = "folder-" + std::to_string(d);
    const int folder = ::mkdirat(tree, name.c_str(), 0755) == 0
                           ? ::openat(tree, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : -1;
    const int note = folder >= 0 ? ::openat(folder, "note.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
    made = note >= 0;
    if (note >= 0) ::close(note);
    if (folder >= 0) ::close(folder);
  }
  if (tree >= 0) ::close(tree);
  return made;
}

// What runs at once: the deletes, each of a tree of `width` folders, under a
// soft open-file limit, with folders watched all along and, when asked, a loop
// of the other commands meanwhile.
struct Load {
  rlim_t limit;
  int watched;
  unsigned deletes;
  bool commands;
  int width;
};

class DeletesBesideCommands : public test::WorkspaceTest {
 protected:
  static void SetUpTestSuite() {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max = std::min(kDesktopLimit, files.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  // Runs `load` in the workspace `ws` and answers what failed meanwhile.
  std::vector<std::string> run(const std::string& ws, const Load& load) {
    std::vector<std::string> trees;
    for (unsigned i = 0; i < load.deletes; ++i) {
      trees.push_back(ws + "/tree-" + std::to_string(i));
      EXPECT_TRUE(make_wide(trees.back(), load.width)) << trees.back();
    }
    EXPECT_TRUE(app_lib::fs::create_dir_all(ws + "/notes"));
    test::write_file(ws + "/notes/existing.md", "first");
    EXPECT_TRUE(harness.state->set_workspace_path(ws));
    const size_t descriptors = open_descriptors();
    std::vector<std::string> failures;
    const auto expect = [&](const char* command, const nlohmann::json& args, const app_lib::Answer* wanted = nullptr) {
      const auto answer = call(command, args);
      if (!answer)
        failures.push_back(std::string(command) + ": " + answer.error());
      else if (wanted && answer != *wanted)
        failures.push_back(std::string(command) + " answered " + *answer);
    };
    const auto watched = [&](int i) { return ws + "/watched-" + std::to_string(i); };
    for (int i = 0; i < load.watched; ++i) {
      EXPECT_TRUE(app_lib::fs::create_dir_all(watched(i)));
      expect("watch_directory", {{"directoryPath", watched(i)}});
    }
    {
      test::OpenFileLimit limit;
      EXPECT_TRUE(limit.lower_to(load.limit));
      std::atomic<unsigned> running{load.deletes};
      std::vector<app_lib::Answer> answers(load.deletes);
      std::vector<std::thread> threads;
      for (unsigned i = 0; i < load.deletes; ++i)
        threads.emplace_back([&, i] {
          answers[i] = call("delete_directory", {{"path", trees[i]}, {"recursive", true}});
          --running;
        });
      for (int round = 0; load.commands && running > 0; ++round) other_commands(ws, round, expect);
      for (auto& thread : threads) thread.join();
      for (unsigned i = 0; i < load.deletes; ++i) {
        EXPECT_EQ(answers[i], ok("null")) << trees[i];
        EXPECT_FALSE(test::path_exists_no_follow(trees[i]));
      }
    }
    for (int i = 0; i < load.watched; ++i) expect("stop_watching", {{"directoryPath", watched(i)}});
    // A stopped watcher's threads may still be closing their descriptors.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_descriptors() != descriptors && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_descriptors(), descriptors);
    return failures;
  }

  // One round of what the page does meanwhile, a small delete among it.
  template <class Expect>
  void other_commands(const std::string& ws, int round, const Expect& expect) {
    const std::string notes = ws + "/notes", n = std::to_string(round), small = ws + "/small-" + n;
    const auto content = ok(nlohmann::json("round " + n).dump());
    expect("save_document_to_file", {{"filePath", notes + "/existing.md"}, {"content", "round " + n}});
    expect("save_document_to_file", {{"filePath", notes + "/new-" + n + ".md"}, {"content", "new"}});
    expect("load_document_from_file", {{"filePath", notes + "/existing.md"}}, &content);
    expect("list_workspace_files", {{"workspacePath", ws}});
    expect("list_workspace_contents", {{"directoryPath", notes}});
    expect("copy_file", {{"sourcePath", notes + "/existing.md"}, {"destPath", notes + "/copy-" + n + ".md"}});
    expect("export_document",
           {{"documentPath", notes + "/existing.md"}, {"destPath", outside + "/export-" + n + ".md"}});
    expect("create_new_file", {{"workspacePath", notes}, {"fileName", "made-" + n}});
    expect("watch_directory", {{"directoryPath", notes}});
    expect("stop_watching", {{"directoryPath", notes}});
    expect("create_directory", {{"path", small + "/sub"}});
    expect("create_new_file", {{"workspacePath", small + "/sub"}, {"fileName", "f"}});
    expect("delete_directory", {{"path", small}, {"recursive", true}});
  }
};

TEST_F(DeletesBesideCommands, NoOtherCommandFailsWhileWideTreesGo) {
  // As many deletes as leave one worker free for the other commands.
  const unsigned beside = app_lib::worker_count() - 1;
  struct Case {
    const char* file_system;
    std::function<test::MountResult()> mount;  // none: the temporary folder's own
    Load load;
  };
  const Case cases[] = {
      {"the temporary folder's", nullptr, {kDesktopLimit, 0, beside, true, 2000}},
      {"tmpfs", [] { return test::Mount::tmpfs(""); }, {kDesktopLimit, 0, beside, true, 2000}},
      {"exFAT through FUSE", [] { return test::Mount::exfat("uid=0,gid=0,umask=022"); },
       {kDesktopLimit, 0, beside, true, 300}},
      // Near the limit: the watchers hold more than half of it.
      {"the temporary folder's, 64 descriptors, 16 folders watched", nullptr, {64, 16, beside, true, 3000}},
      // A delete on every worker and nothing else.
      {"the temporary folder's, 24 descriptors", nullptr, {24, 0, app_lib::worker_count(), false, 3000}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_system);
    std::unique_ptr<test::Mount> mounted;
    std::string ws = root + "/row-" + std::to_string(row++);
    if (c.mount) {
      auto made = c.mount();
      if (!made) {
        std::cout << "skipped " << c.file_system << ": " << made.error() << "\n";
        continue;
      }
      mounted = std::move(*made);
      ws = mounted->path() + "/ws";
    }
    ASSERT_TRUE(app_lib::fs::create_dir_all(ws));
    EXPECT_THAT(run(ws, c.load), IsEmpty());
  }
}

// A folder with `fanout` folders in it, each the same down to `depth`, and one note in each.
bool make_fanout(int parent, const std::string& name, int fanout, int depth) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0) return false;
  const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const int note = ::openat(folder, "note.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool made = note >= 0;
  if (note >= 0) ::close(note);
  for (int i = 0; made && depth > 0 && i < fanout; ++i)
    made = make_fanout(folder, "f" + std::to_string(i), fanout, depth - 1);
  ::close(folder);
  return made;
}

// The folders and files the process holds open now, by path.
std::set<std::string> held_paths() {
  std::set<std::string> out;
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return out;
  while (const dirent* entry = ::readdir(listing)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size > 0) out.emplace(target, static_cast<size_t>(size));
  }
  ::closedir(listing);
  return out;
}

TEST_F(DeletesBesideCommands, AFolderTheWalkLetGoOfIsNeverEnteredWithAnotherInItsPlace) {
  // Four deletes under 64 descriptors, so that the walks let go of folders
  // they held. Whenever a folder right below a target was held and neither it
  // nor anything in it is held any longer, while it is still there, it goes
  // out of the workspace and a folder from outside with notes takes its name:
  // no walk may empty that one.
  constexpr int kDeletes = 4, kBelow = 20;
  const std::vector<std::string> notes = {"a.md", "b.md", "c.md"};
  std::vector<std::string> trees, below, decoys;
  for (int t = 0; t < kDeletes; ++t) {
    trees.push_back(ws("tree-" + std::to_string(t)));
    ASSERT_EQ(::mkdir(trees.back().c_str(), 0755), 0);
    const int tree = ::open(trees.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int b = 0; b < kBelow; ++b) {
      const std::string name = "below-" + std::to_string(b);
      ASSERT_TRUE(make_fanout(tree, name, 3, 5));
      below.push_back(trees.back() + "/" + name);
      decoys.push_back(tmp.mkdir("outside/decoy-" + std::to_string(below.size())));
      for (const auto& note : notes) test::write_file(decoys.back() + "/" + note, "kept");
    }
    ::close(tree);
  }
  std::atomic<int> swaps{0};
  test::Meddler swapper([&](const std::atomic<bool>& stopping) {
    // A look at the descriptors is no snapshot: one opened meanwhile is missed,
    // so a folder counts as let go of once three looks in a row miss it.
    constexpr int kMisses = 3;
    std::vector<bool> seen(below.size()), swapped(below.size());
    std::vector<int> missed(below.size());
    while (!stopping) {
      const auto held = held_paths();
      for (size_t i = 0; i < below.size(); ++i) {
        if (swapped[i]) continue;
        struct stat st {};
        // Held, or entered: the walk holds something below it until it is gone.
        const auto at = held.lower_bound(below[i]);
        if (at != held.end() && at->rfind(below[i], 0) == 0 &&
            (at->size() == below[i].size() || (*at)[below[i].size()] == '/')) {
          seen[i] = true;
          missed[i] = 0;
        } else if (seen[i] && ++missed[i] >= kMisses && ::lstat(below[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                   ::rename(below[i].c_str(), (outside + "/moved-" + std::to_string(i)).c_str()) == 0) {
          swapped[i] = true;
          if (::rename(decoys[i].c_str(), below[i].c_str()) == 0) {
            decoys[i] = below[i];
            ++swaps;
          }
        }
      }
    }
  });
  std::vector<app_lib::Answer> answers(kDeletes);
  {
    test::OpenFileLimit limit;
    EXPECT_TRUE(limit.lower_to(64));
    std::vector<std::thread> threads;
    for (int t = 0; t < kDeletes; ++t)
      threads.emplace_back([&, t] { answers[t] = call("delete_directory", {{"path", trees[t]}, {"recursive", true}}); });
    for (auto& thread : threads) thread.join();
  }
  swapper.stop();
  for (const auto& decoy : decoys) EXPECT_EQ(names_in(decoy), notes) << decoy;
  // A walk that keeps every hold until it enters the folder leaves nothing to
  // swap but what the looks miss; a delete that meets such a swap stops.
  const std::string failed = "Failed to delete directory recursively: ";
  for (const auto& answer : answers)
    if (swaps == 0)
      EXPECT_EQ(answer, ok("null"));
    else
      EXPECT_THAT(answer, AnyOf(ok("null"), err(failed + "Resource temporarily unavailable (os error 11)"),
                                err(failed + "Directory not empty (os error 39)")));
}

}  // namespace
