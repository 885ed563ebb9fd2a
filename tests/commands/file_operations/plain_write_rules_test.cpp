// Saves and copies through the dispatcher keep what a plain write keeps (owner,
// group, other names) and refuse what a plain write refuses.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "commands/workspace/home.h"
#include "support/child_process.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::ok;
using test::read_file;
using json = nlohmann::json;

constexpr uid_t kUser = 4321;
constexpr gid_t kUserGroup = 4321;
constexpr uid_t kOtherUser = 1234;
constexpr gid_t kSharedGroup = 2345;

class PlainWriteRules : public test::WorkspaceTest {
 protected:
  // Every way the page can write a file the user may not write, each refused
  // with a plain write's cause and changing nothing; answers the number of
  // mismatches, each written to standard error.
  int count_unrefused_writes() {
    const std::string locked = tmp.write("ws/locked.md", "old");
    const std::string source = tmp.write("ws/source.md", "new");
    const std::string v1_file = home.v1_file(), v2_file = home.v2_file();
    home.tmp().write(v1_file.substr(home.tmp().path().size() + 1), "{}");
    home.tmp().write(v2_file.substr(home.tmp().path().size() + 1), "{}");
    for (const std::string& file : {locked, v1_file, v2_file}) ::chmod(file.c_str(), 0444);

    int mismatches = 0;
    const auto expect = [&](const app_lib::Answer& got, const std::string& text) {
      if (got == err(text)) return;
      std::fprintf(stderr, "expected \"%s\", got %s \"%s\"\n", text.c_str(), got ? "ok" : "error",
                   got ? got->c_str() : got.error().c_str());
      ++mismatches;
    };
    expect(call("save_document_to_file", {{"filePath", locked}, {"content", "lost"}}),
           "Failed to save file: Permission denied (os error 13)");
    expect(call("copy_file", {{"sourcePath", source}, {"destPath", locked}}),
           "Failed to copy file: Permission denied (os error 13)");
    expect(call("save_workspace_config", {{"config", config_v1()}}),
           "Failed to save config: Permission denied (os error 13)");
    expect(call("save_workspace_config_v2", {{"config", config_v2()}}),
           "Failed to save config: Permission denied (os error 13)");
    for (const auto& [file, content] : {std::pair{locked, "old"}, {v1_file, "{}"}, {v2_file, "{}"}}) {
      if (read_file(file) != content) {
        std::fprintf(stderr, "%s changed\n", file.c_str());
        ++mismatches;
      }
    }
    if (names_in(root) != std::vector<std::string>{"locked.md", "source.md"}) {
      std::fprintf(stderr, "the workspace holds more than its two files\n");
      ++mismatches;
    }
    if (names_in(home.config_folder()) != std::vector<std::string>{"workspace-config.json", "workspace.json"}) {
      std::fprintf(stderr, "the configuration folder holds more than its two files\n");
      ++mismatches;
    }
    return mismatches;
  }

  static json config_v1() { return {{"workspace_path", "/a"}, {"recent_files", json::array()}}; }
  static json config_v2() {
    json config = config_v1();
    config.update({{"last_opened", nullptr},
                   {"created_at", "2024-01-01T00:00:00.000Z"},
                   {"updated_at", "2024-01-01T00:00:00.000Z"}});
    return config;
  }

  // Ends a fresh process of a test, which skips the fixture's clean-up.
  [[noreturn]] void clean_up_and_exit(int mismatches) {
    test::remove_tree(tmp.path());
    test::remove_tree(home.tmp().path());
    std::exit(mismatches);
  }

  static void give_to_user(const std::string& tree) {
    ::nftw(
        tree.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::lchown(p, kUser, kUserGroup); },
        16, FTW_PHYS);
  }

  test::TempHome home;
};

TEST_F(PlainWriteRules, AFileTheUserMayNotWriteIsRefusedWithThePlainWritesCause) {
  if (::geteuid() != 0) {
    EXPECT_EQ(count_unrefused_writes(), 0);
    return;
  }
  // Root's override would let every write through: the writes run in a fresh
  // process of this test as an ordinary user.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        give_to_user(tmp.path());
        give_to_user(home.tmp().path());
        if (!test::become_user(kUser, kUserGroup)) std::exit(90);
        // The user owns both folders by now, and may remove them.
        clean_up_and_exit(count_unrefused_writes());
      },
      ::testing::ExitedWithCode(0), "");
}

// A file the user may write in a folder the user may not: every command that
// writes it succeeds in place, as a plain write would.
TEST_F(PlainWriteRules, AWritableFileInAFolderTheUserMayNotWriteIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Root's folders, each with a file everyone may write; the user may create nothing in them.
  struct Target {
    const char* command;
    nlohmann::json args;
    std::string file;
  };
  const std::string source = tmp.write("ws/source.md", "new");
  const std::string to_import = tmp.write("import/imported.md", "new");
  const std::string locked = tmp.mkdir("ws/locked");
  const std::string exports = tmp.mkdir("exports");
  const std::string site = tmp.mkdir("site");
  const std::string v1_file = home.v1_file(), v2_file = home.v2_file();
  const std::vector<Target> targets = {
      {"save_document_to_file", {{"filePath", locked + "/doc.md"}, {"content", "new"}}, locked + "/doc.md"},
      {"copy_file", {{"sourcePath", source}, {"destPath", locked + "/copy.md"}}, locked + "/copy.md"},
      {"import_markdown_file", {{"sourcePath", to_import}, {"destFolder", locked}}, locked + "/imported.md"},
      {"export_document", {{"documentPath", source}, {"destPath", exports + "/out.md"}}, exports + "/out.md"},
      {"create_welcome_document", {{"workspacePath", site}}, site + "/Quick Notes/Welcome.md"},
      {"save_workspace_config", {{"config", config_v1()}}, v1_file},
      {"save_workspace_config_v2", {{"config", config_v2()}}, v2_file},
  };
  std::vector<std::string> folders;
  for (const auto& target : targets) {
    folders.push_back(*app_lib::fs::parent(target.file));
    ASSERT_TRUE(app_lib::fs::create_dir_all(folders.back()));  // root's, 0755 on the way
    test::write_file(target.file, "old");
    ASSERT_EQ(::chmod(target.file.c_str(), 0666), 0);
  }
  for (const auto& folder : folders) ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  for (const auto& top : {tmp.path(), home.tmp().path()}) ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  std::vector<std::vector<std::string>> names_before;
  for (const auto& folder : folders) names_before.push_back(names_in(folder));

  // The user's calls run in a fresh process of this test, where no worker of
  // the dispatcher has started yet, forked once more to become the user;
  // root's process then checks and cleans up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto child = test::run_in_child([&]() -> std::string {
          if (!test::become_user(kUser, kUserGroup)) return "cannot become the user\n";
          std::string failures;
          for (const auto& target : targets)
            if (const auto got = call(target.command, target.args); !got)
              failures += std::string(target.command) + ": " + got.error() + "\n";
          return failures;
        });
        int mismatches = child.exited_normally() ? 0 : 1;
        std::fprintf(stderr, "%s", child.output.c_str());
        mismatches += !child.output.empty();
        for (size_t i = 0; i < targets.size(); ++i) {
          if (read_file(targets[i].file) == "old" || names_in(folders[i]) != names_before[i]) {
            std::fprintf(stderr, "%s: not written in place\n", targets[i].command);
            ++mismatches;
          }
        }
        clean_up_and_exit(mismatches);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PlainWriteRules, SavesAndCopiesKeepAnotherUsersOwnerAndGroupAndEverySecondName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  const std::string theirs = tmp.write("ws/theirs.md", "old");
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kSharedGroup), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0640), 0);
  const std::string linked = tmp.write("ws/linked.md", "old");
  ASSERT_EQ(::link(linked.c_str(), ws("second-name.md").c_str()), 0);
  const std::string source = tmp.write("ws/source.md", "copied");
  ASSERT_EQ(::chmod(source.c_str(), 0640), 0);

  for (const std::string& target : {theirs, linked}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(call("save_document_to_file", {{"filePath", target}, {"content", "saved"}}), ok("null"));
    EXPECT_EQ(read_file(target), "saved");
    EXPECT_EQ(read_file(ws("second-name.md")), read_file(linked));
    ASSERT_EQ(call("copy_file", {{"sourcePath", source}, {"destPath", target}}), ok("null"));
    EXPECT_EQ(read_file(target), "copied");
    EXPECT_EQ(read_file(ws("second-name.md")), read_file(linked));
  }
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_gid, kSharedGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"linked.md", "second-name.md", "source.md", "theirs.md"}));
}

// Every command that copies a file gives the copy its source's permission
// bits only: root copying another user's set-id program makes no set-id
// program of root's.
TEST_F(PlainWriteRules, CopiesTakeNoSetIdOrStickyBitFromTheirSource) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the sources to another user";
  const std::string document = tmp.write("ws/tool.md", "#!/bin/sh\n");
  const std::string outside_file = tmp.write("import/tool.md", "#!/bin/sh\n");
  const std::string tree_file = tmp.write("import/tree/tool.md", "#!/bin/sh\n");
  for (const std::string& p : {document, outside_file, tree_file}) {
    ASSERT_EQ(::chown(p.c_str(), kUser, kUserGroup), 0);
    ASSERT_EQ(::chmod(p.c_str(), 07755), 0);
  }
  const std::string imports = tmp.mkdir("ws/imports");
  const std::string exports = tmp.mkdir("exports");
  const struct {
    const char* command;
    nlohmann::json args;
    std::string copy;
  } copies[] = {
      {"copy_file", {{"sourcePath", document}, {"destPath", ws("copy.md")}}, ws("copy.md")},
      {"import_markdown_file", {{"sourcePath", outside_file}, {"destFolder", imports}}, imports + "/tool.md"},
      {"import_folder", {{"sourcePath", tmp / "import/tree"}, {"destFolder", imports}}, imports + "/tree/tool.md"},
      {"export_document", {{"documentPath", document}, {"destPath", exports + "/tool.md"}}, exports + "/tool.md"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(call(c.command, c.args));
    EXPECT_EQ(read_file(c.copy), "#!/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(::stat(c.copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

}  // namespace
