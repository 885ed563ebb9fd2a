// Recursive deletes of wide trees, as many at once as leave one worker free,
// while the other commands go on, all under a desktop session's open-file
// limit. A program of its own: the limit, soft and hard, is the whole
// process's from the start, and cannot be raised again.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "lib/dispatch.h"
#include "support/mounts.h"
#include "workspace_fixture.h"

namespace {

using test::ok;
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

class DeletesBesideCommands : public test::WorkspaceTest {
 protected:
  static void SetUpTestSuite() {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max = std::min(kDesktopLimit, files.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  // Deletes trees of `width` folders in the workspace `ws` while a loop of
  // the other commands runs, and answers what failed meanwhile.
  std::vector<std::string> delete_beside_commands(const std::string& ws, int width) {
    const unsigned deletes = app_lib::worker_count() - 1;
    std::vector<std::string> trees;
    for (unsigned i = 0; i < deletes; ++i) {
      trees.push_back(ws + "/tree-" + std::to_string(i));
      EXPECT_TRUE(make_wide(trees.back(), width)) << trees.back();
    }
    EXPECT_TRUE(app_lib::fs::create_dir_all(ws + "/notes"));
    test::write_file(ws + "/notes/existing.md", "first");
    EXPECT_TRUE(harness.state->set_workspace_path(ws));
    const size_t descriptors = open_descriptors();

    std::atomic<unsigned> running{deletes};
    std::vector<app_lib::Answer> answers(deletes);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < deletes; ++i)
      threads.emplace_back([&, i] {
        answers[i] = call("delete_directory", {{"path", trees[i]}, {"recursive", true}});
        --running;
      });
    std::vector<std::string> failures;
    int rounds = 0;
    do other_commands(ws, rounds++, failures);
    while (running > 0);
    for (auto& thread : threads) thread.join();

    for (unsigned i = 0; i < deletes; ++i) {
      EXPECT_EQ(answers[i], ok("null")) << trees[i];
      EXPECT_FALSE(test::path_exists_no_follow(trees[i]));
    }
    // A stopped watcher's threads may still be closing their descriptors.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_descriptors() != descriptors && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_descriptors(), descriptors);
    return failures;
  }

  // One round of what the page does meanwhile, a small delete among it.
  void other_commands(const std::string& ws, int round, std::vector<std::string>& failures) {
    const std::string notes = ws + "/notes", n = std::to_string(round), small = ws + "/small-" + n;
    const auto expect = [&](const char* command, const nlohmann::json& args, const app_lib::Answer* wanted = nullptr) {
      const auto answer = call(command, args);
      if (!answer)
        failures.push_back(std::string(command) + ": " + answer.error());
      else if (wanted && answer != *wanted)
        failures.push_back(std::string(command) + " answered " + *answer);
    };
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
  struct Case {
    const char* file_system;
    std::function<test::MountResult()> mount;  // none: the temporary folder's own
    int width;
  };
  const Case cases[] = {
      {"the temporary folder's", nullptr, 2000},
      {"tmpfs", [] { return test::Mount::tmpfs(""); }, 2000},
      {"exFAT through FUSE", [] { return test::Mount::exfat("uid=0,gid=0,umask=022"); }, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_system);
    std::unique_ptr<test::Mount> mounted;
    std::string ws = root;
    if (c.mount) {
      auto made = c.mount();
      if (!made) {
        std::cout << "skipped " << c.file_system << ": " << made.error() << "\n";
        continue;
      }
      mounted = std::move(*made);
      ws = mounted->path() + "/ws";
      ASSERT_TRUE(app_lib::fs::create_dir_all(ws));
    }
    EXPECT_THAT(delete_beside_commands(ws, c.width), IsEmpty());
  }
}

}  // namespace
