/*
 * Tests the workspace set-up commands through test::invoke on a Harness: the default location,
 * path verification, the default folders, the welcome document and plain directory creation. Tests
 * set HOME with TempHome, work inside TempDir folders, and move the current folder with InFolder
 * when a path is empty or relative. Standard output is captured to check the exact lines each
 * command prints. Most tests loop over a table of cases under SCOPED_TRACE, comparing either ok
 * with JSON text or err with the full message, including the OS error text and number.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "commands/workspace/workspace.h"
#include "home.h"
#include "support/file_size_limit.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace {

using test::captured_stdout;
using test::err;
using test::invoke;
using test::ok;
using json = nlohmann::json;

// symlink_status does not follow links, so a link to a folder does not pass; only a real directory
// does.
bool is_dir(const std::string& path) { return std::filesystem::is_directory(std::filesystem::symlink_status(path)); }

// The current folder changed for one test and put back after it.
class InFolder {
 public:
  // The current folder is process-wide, so saved_ is read before the change and the destructor
  // restores it even when an expectation fails.
  explicit InFolder(const std::string& path) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~InFolder() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(DefaultWorkspace, IsDocumentsInkvaleUnderHomeAndCreatesNothing) {
  test::TempHome home;
  test::Harness h;
  const auto expected = ok(json(home.home() + "/Documents/Inkvale").dump());
  // Asked twice with the same answer and the home stays empty: the command only computes the path,
  // it creates nothing.
  EXPECT_EQ(invoke(h.context(), "get_default_workspace_location"), expected);
  EXPECT_EQ(invoke(h.context(), "get_default_workspace_location"), expected);
  EXPECT_TRUE(std::filesystem::is_empty(home.home()));

  // A trailing slash on HOME gives the same answer, with no doubled slash.
  test::TempHome::set(home.home() + "/");
  EXPECT_EQ(invoke(h.context(), "get_default_workspace_location"), expected);
  // An empty HOME makes the command fail rather than answer a relative path.
  test::TempHome::set("");
  EXPECT_EQ(invoke(h.context(), "get_default_workspace_location"), err("Failed to get documents directory"));
}

TEST(VerifyWorkspacePath, TrueOnlyForAListableFolder) {
  test::TempDir tmp;
  const std::string folder = tmp.mkdir("ws");
  tmp.write("file.md", "x");
  tmp.symlink(folder, "link");
  tmp.symlink(tmp / "gone", "dangling");
  // A trailing slash and a link to the folder answer true; a file, a missing path, a dangling
  // link, an empty path and a path with an embedded NUL byte all answer false rather than an
  // error.
  const struct {
    std::string path;
    bool answer;
  } cases[] = {
      {folder, true},          {folder + "/", true},       {tmp / "link", true},
      {tmp / "file.md", false}, {tmp / "missing", false},   {tmp / "dangling", false},
      {"", false},              {folder + std::string(1, '\0'), false},
  };
  test::Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(invoke(h.context(), "verify_workspace_path", {{"path", c.path}}), ok(c.answer ? "true" : "false"));
  }
}

TEST(VerifyWorkspacePath, FalseForAFolderItCannotList) {
  // Root is not bound by permission bits, so the folder would still be listable and the answer
  // would be true.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  test::TempDir tmp;
  const std::string folder = tmp.mkdir("locked");
  // Mode 0300 grants write and search but not read, so the folder exists yet cannot be listed.
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  test::Harness h;
  EXPECT_EQ(invoke(h.context(), "verify_workspace_path", {{"path", folder}}), ok("false"));
  ::chmod(folder.c_str(), 0700);
}

TEST(CreateDefaultFolders, CreatesTheWorkspaceWithMissingParentsAndBothFolders) {
  test::TempDir tmp;
  test::Harness h;
  const std::string ws = tmp / "a/b/Inkvale";
  // The answer lists full paths, Quick Notes before Projects, built by joining onto the workspace
  // path.
  const auto answer = ok(json({ws + "/Quick Notes", ws + "/Projects"}).dump());
  const std::string lines = "  ✅ Created folder: Quick Notes\n  ✅ Created folder: Projects\n";
  // The second run meets folders that already exist and still answers and prints the same, so
  // existing folders are not an error.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::string out = captured_stdout([&] {
      EXPECT_EQ(invoke(h.context(), "create_default_folders", {{"workspacePath", ws}}), answer);
    });
    EXPECT_EQ(out, lines);
    EXPECT_TRUE(is_dir(ws + "/Quick Notes"));
    EXPECT_TRUE(is_dir(ws + "/Projects"));
  }
  // With a trailing slash the answer is unchanged, with no doubled slash.
  std::string out = captured_stdout([&] {
    EXPECT_EQ(invoke(h.context(), "create_default_folders", {{"workspacePath", ws + "/"}}), answer);
  });
  EXPECT_EQ(out, lines);
}

TEST(CreateDefaultFolders, AnEmptyPathWorksInTheCurrentFolder) {
  test::TempDir tmp;
  test::Harness h;
  InFolder here(tmp.path());
  captured_stdout([&] {
    // With an empty workspace path the answer holds the bare relative names.
    EXPECT_EQ(invoke(h.context(), "create_default_folders", {{"workspacePath", ""}}), ok(R"(["Quick Notes","Projects"])"));
  });
  EXPECT_TRUE(is_dir(tmp / "Quick Notes"));
  EXPECT_TRUE(is_dir(tmp / "Projects"));
}

TEST(CreateDefaultFolders, StopsAtTheFirstFolderItCannotCreate) {
  test::TempDir tmp;
  test::Harness h;
  const std::string file = tmp.write("file", "x");
  tmp.write("ws1/Quick Notes", "a file in the way");
  tmp.write("ws2/Projects", "a file in the way");
  // Folders are made Quick Notes first, then Projects, and the first failure stops the command: in
  // ws2, Quick Notes is created and printed before a file standing where Projects goes makes the
  // call fail. A workspace path that is an existing file passes the workspace step and fails on
  // Quick Notes; a path beneath a file, or one holding a NUL byte, fails at the workspace step.
  const struct {
    std::string path;
    std::string answer;
    std::string printed;
  } cases[] = {
      {file, "Failed to create folder 'Quick Notes': Not a directory (os error 20)", ""},
      {tmp / "ws1", "Failed to create folder 'Quick Notes': File exists (os error 17)", ""},
      {tmp / "ws2", "Failed to create folder 'Projects': File exists (os error 17)", "  ✅ Created folder: Quick Notes\n"},
      {file + "/ws", "Failed to create workspace: Not a directory (os error 20)", ""},
      {tmp / std::string("nul\0ws", 6), "Failed to create workspace: file name contained an unexpected NUL byte", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = captured_stdout(
        [&] { EXPECT_EQ(invoke(h.context(), "create_default_folders", {{"workspacePath", c.path}}), err(c.answer)); });
    EXPECT_EQ(out, c.printed);
  }
  // ws1 stopped at Quick Notes, so Projects was never attempted there.
  EXPECT_FALSE(is_dir(tmp / "ws1/Projects"));
  EXPECT_TRUE(is_dir(tmp / "ws2/Quick Notes"));
  // The file used as a workspace path keeps its content.
  EXPECT_EQ(test::read_file(file), "x");
}

// Builds the expected welcome text: every line, the last included, ends in "\n", and the workspace
// path sits alone on its line inside a code fence.
std::string expected_welcome(const std::string& path) {
  const std::vector<std::string> lines = {
      "# Welcome to Inkvale! \U0001F389",
      "",
      "This is your **local workspace**. All your documents are stored as `.md` files on your computer.",
      "",
      "## \U0001F680 Getting Started",
      "",
      "- **Create Documents**: Click \"New Doc\" in the sidebar",
      "- **Import Files**: Drag & drop `.md` files or use \"Import\"",
      "- **Organize**: Create folders to organize your notes",
      "- **Sync**: Use Git, Dropbox, or any sync tool",
      "",
      "## \U0001F4C1 Your Workspace Location",
      "",
      "```",
      path,
      "```",
      "",
      "You can open this folder in Finder/Explorer to:",
      "- \u2705 Backup your files",
      "- \u2705 Sync with Dropbox/OneDrive/Google Drive",
      "- \u2705 Version control with Git",
      "- \u2705 Edit with VS Code, Obsidian, or any markdown editor",
      "",
      "## \U0001F3A8 Features",
      "",
      "- **Real-time editing** with rich formatting",
      "- **Offline-first** - works without internet",
      "- **Local-first** - your data stays on your machine",
      "- **Collaboration** - sync when you want to collaborate",
      "",
      "Happy writing! \u270D\uFE0F",
      "",
      "---",
      "",
      "*Created by Inkvale - The local-first markdown editor*",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(WelcomeDocument, HasItsThirtyFiveLinesAroundThePath) {
  const std::string text = app_lib::commands::workspace::welcome_text("");
  EXPECT_EQ(text, expected_welcome(""));
  // 919 counts UTF-8 bytes, so each emoji adds several bytes.
  EXPECT_EQ(text.size(), 919u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 35);
  // The lines before the path are fixed, so the path always starts at byte 405 and is followed
  // directly by its newline.
  EXPECT_EQ(app_lib::commands::workspace::welcome_text("PATH").substr(405, 5), "PATH\n");
}

TEST(WelcomeDocument, IsWrittenIntoQuickNotesAndReplacesAnEditedOne) {
  test::TempDir tmp;
  test::Harness h;
  const std::string ws = tmp.mkdir("ws") + "/";
  tmp.mkdir("ws/Quick Notes");
  // The 5000-byte edited document is longer than the welcome text; the exact match below shows no
  // tail of it survives.
  tmp.write("ws/Quick Notes/Welcome.md", std::string(5000, 'e'));
  const std::string doc = tmp / "ws/Quick Notes/Welcome.md";
  for (int run = 0; run < 2; ++run) {
    std::string out = captured_stdout([&] {
      EXPECT_EQ(invoke(h.context(), "create_welcome_document", {{"workspacePath", ws}}), ok(json(doc).dump()));
    });
    EXPECT_EQ(out, "📄 Created Welcome.md\n");
    EXPECT_EQ(test::read_file(doc), expected_welcome(ws));  // the path as given, trailing "/" kept
  }
  InFolder here(tmp / "ws");
  captured_stdout([&] {
    EXPECT_EQ(invoke(h.context(), "create_welcome_document", {{"workspacePath", ""}}),
              ok(R"("Quick Notes/Welcome.md")"));
  });
  EXPECT_EQ(test::read_file(doc), expected_welcome(""));
}

// A disk that fills up part-way through the write: the earlier document stays whole.
TEST(WelcomeDocument, AFailedWriteLeavesTheEarlierDocumentWhole) {
  test::TempDir tmp;
  test::Harness h;
  const std::string ws = tmp.mkdir("ws");
  const std::string doc = tmp.write("ws/Quick Notes/Welcome.md", "my notes, kept in the welcome document");
  std::string out = captured_stdout([&] {
    // The 512-byte cap is below the 919-byte welcome text, so the write fails with "File too
    // large" and nothing is printed.
    test::FileSizeLimit limit(512);
    EXPECT_EQ(invoke(h.context(), "create_welcome_document", {{"workspacePath", ws}}),
              err("Failed to create welcome document: File too large (os error 27)"));
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(test::read_file(doc), "my notes, kept in the welcome document");
  // Only Welcome.md remains, with its old content, so the failed write leaves no other file in the
  // folder.
  EXPECT_EQ(test::folder_entries(tmp / "ws/Quick Notes"), std::vector<std::string>{"Welcome.md"});
}

TEST(WelcomeDocument, IsWrittenThroughALinkStandingInItsPlace) {
  test::TempDir tmp;
  test::Harness h;
  const std::string ws = tmp.mkdir("ws");
  tmp.mkdir("ws/Quick Notes");
  const std::string kept = tmp.write("elsewhere/Welcome.md", "old");
  const std::string link = tmp.symlink(kept, "ws/Quick Notes/Welcome.md");
  captured_stdout([&] {
    EXPECT_EQ(invoke(h.context(), "create_welcome_document", {{"workspacePath", ws}}), ok(json(link).dump()));
  });
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  // The link is still a link and its target holds the new text, so the write goes through the link
  // rather than replacing it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::read_file(kept), expected_welcome(ws));
}

TEST(WelcomeDocument, NeedsQuickNotesAndCreatesNothing) {
  test::TempDir tmp;
  test::Harness h;
  const std::string ws = tmp.mkdir("ws");
  std::string out = captured_stdout([&] {
    // This command does not create Quick Notes; without it the write fails with "No such file or
    // directory".
    EXPECT_EQ(invoke(h.context(), "create_welcome_document", {{"workspacePath", ws}}),
              err("Failed to create welcome document: No such file or directory (os error 2)"));
    EXPECT_EQ(invoke(h.context(), "create_welcome_document", {{"workspacePath", ws + std::string(1, '\0')}}),
              err("Failed to create welcome document: file name contained an unexpected NUL byte"));
  });
  EXPECT_EQ(out, "");
  // Neither failure created anything in the workspace.
  EXPECT_TRUE(std::filesystem::is_empty(ws));
}

TEST(CreateDirectory, CreatesMissingParentsAndPrintsEvenWhenNothingWasMade) {
  test::TempDir tmp;
  test::Harness h;
  const std::string file = tmp.write("file", "x");
  InFolder here(tmp.path());
  // Repeated paths and a trailing slash succeed; the empty and relative paths resolve against the
  // current folder; a path beneath a file, or the file itself, fails.
  const struct {
    std::string path;
    std::string answer;  // empty: null
  } cases[] = {
      {tmp / "a/b/c", ""},
      {tmp / "a/b/c", ""},
      {tmp / "a/b/c/", ""},
      {"", ""},
      {"rel/x", ""},
      {file + "/sub", "Failed to create directory '" + file + "/sub': Not a directory (os error 20)"},
      {file, "Failed to create directory '" + file + "': File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = captured_stdout([&] {
      EXPECT_EQ(invoke(h.context(), "create_directory", {{"path", c.path}}), c.answer.empty() ? ok("null") : err(c.answer));
    });
    // Each success prints the line with the path exactly as given, even when the folder already
    // existed.
    EXPECT_EQ(out, c.answer.empty() ? "✅ Created directory: " + c.path + "\n" : "");
  }
  EXPECT_TRUE(is_dir(tmp / "a/b/c"));
  EXPECT_TRUE(is_dir(tmp / "rel/x"));
}

TEST(CreateDirectory, CallsRacingForTheSameTreeAllSucceed) {
  test::TempDir tmp;
  test::Harness h;
  const std::string deep = tmp / "r/s/t/u/v/w";
  // Eight threads create the same deep tree at once; every one answers null, so a level made by
  // another thread in between does not fail a call.
  std::vector<app_lib::Answer> answers(8);
  captured_stdout([&] {
    std::vector<std::thread> threads;
    for (auto& answer : answers)
      threads.emplace_back([&] { answer = invoke(h.context(), "create_directory", {{"path", deep}}); });
    for (auto& t : threads) t.join();
  });
  for (const auto& answer : answers) EXPECT_EQ(answer, ok("null"));
  EXPECT_TRUE(is_dir(deep));
}

TEST(SetUpCommands, RefuseArgumentsThatAreNotText) {
  test::Harness h;
  // An integer where text is expected is refused, naming both the key and the command.
  for (const std::string command : {"verify_workspace_path", "create_directory"})
    EXPECT_EQ(invoke(h.context(), command, {{"path", 5}}),
              err("invalid args `path` for command `" + command + "`: invalid type: integer `5`, expected a string"));
  // The key is workspacePath in camelCase, so a snake_case key is reported missing.
  EXPECT_EQ(invoke(h.context(), "create_default_folders", {{"workspace_path", "/x"}}),
            err("invalid args `workspacePath` for command `create_default_folders`: command create_default_folders "
                "missing required key workspacePath"));
}

}  // namespace
