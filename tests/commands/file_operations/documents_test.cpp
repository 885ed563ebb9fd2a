// save_document_to_file, load_document_from_file, create_new_file, delete_file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "utils/text.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::kFileOps;
using test::ok;
using test::read_file;
using Level = app_lib::log::Level;
using app_lib::text::json_quote;
using app_lib::text::quote_path;

// Tests for save_document_to_file, load_document_from_file, create_new_file and delete_file, one
// fixture class per command, all sharing what test::WorkspaceTest provides. Each test lays out
// files under the workspace root and the outside folder with the tmp helpers. It then drives a
// command through call() with JSON arguments and compares the Answer with ok() of the expected
// JSON or err() of the exact message. Afterwards it checks what is on disk through read_file,
// names_in and lstat, and what was logged through test::LogCapture.
class SaveDocument : public test::WorkspaceTest {};
class LoadDocument : public test::WorkspaceTest {};
class CreateNewFile : public test::WorkspaceTest {};
class DeleteFile : public test::WorkspaceTest {};

// The suffix check is case-sensitive and looks only at the end of the name, so "Notes.MD" gains a
// second suffix and "x.md.txt" is not taken as markdown. The final listing proves no other file
// was made.
TEST_F(SaveDocument, AppendsTheSuffixUnlessTheNameEndsInExactlyDotMd) {
  struct Case {
    std::string given, written;
  } cases[] = {{"ideas", "ideas.md"}, {"a.md", "a.md"}, {"Notes.MD", "Notes.MD.md"}, {"x.md.txt", "x.md.txt.md"}};
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(call("save_document_to_file", {{"filePath", ws(c.given)}, {"content", "body of " + c.given}}),
              ok("null"));
    EXPECT_EQ(read_file(ws(c.written)), "body of " + c.given);
    EXPECT_TRUE(log.has(Level::Info, kFileOps, "💾 Saved document: " + quote_path(ws(c.written))));
  }
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"Notes.MD.md", "a.md", "ideas.md", "x.md.txt.md"}));
}

// x.md is a link to b.txt, so the extension check sees the target's 'txt'. The messages show the
// path after ".md" is appended, e.g. "notes/" becomes "notes/.md", which has no extension.
TEST_F(SaveDocument, RefusesPathsTheChecksRefuse) {
  tmp.write("ws/b.txt", "text");
  tmp.symlink(ws("b.txt"), "ws/x.md");
  tmp.mkdir("ws/notes");
  const std::string list = R"(["md"])";
  struct Case {
    std::string path, text;
  } cases[] = {
      {ws(".md"), "Invalid path pattern '" + ws(".md") + "': File must have one of these extensions: " + list},
      {ws("notes/"), "Invalid path pattern '" + ws("notes/.md") + "': File must have one of these extensions: " + list},
      {ws("x.md"), "Invalid path pattern '" + ws("x.md") + "': File extension 'txt' not allowed. Allowed: " + list},
      {ws("missing/a.md"), "Invalid path '" + ws("missing/a.md") + "': Parent directory does not exist"},
      {outside + "/a.md", "Access denied: path '" + outside + "/a.md' is outside workspace '" + root + "'"},
      {ws("../outside/a"), "Invalid path pattern '" + ws("../outside/a.md") + "': Path contains directory traversal patterns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call("save_document_to_file", {{"filePath", c.path}, {"content", "x"}}), err("Security error: " + c.text));
  }
  // No refused save wrote anything, neither through the link nor outside the workspace.
  EXPECT_EQ(read_file(ws("b.txt")), "text");
  EXPECT_TRUE(names_in(outside).empty());
}

// The old content is 10000 bytes and the new one far shorter, so any leftover bytes would show.
// The CRLF and byte-order-mark bytes must come back unchanged.
TEST_F(SaveDocument, ReplacesTheWholeContentKeepingPermissionsAndLeavingNoTemporaryFile) {
  const std::string file = tmp.write("ws/a.md", std::string(10000, 'o'));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(call("save_document_to_file", {{"filePath", file}, {"content", "short\r\n\xEF\xBB\xBFkept as is"}}),
            ok("null"));
  EXPECT_EQ(read_file(file), "short\r\n\xEF\xBB\xBFkept as is");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only a.md remains in the root, so no temporary file is left beside it.
  EXPECT_EQ(names_in(root), std::vector<std::string>{"a.md"});
}

TEST_F(SaveDocument, ADanglingLinkToOutsideIsReplacedByAFileInsideTheWorkspace) {
  const std::string link = tmp.symlink(outside + "/planted.md", "ws/d.md");
  ASSERT_EQ(call("save_document_to_file", {{"filePath", link}, {"content", "mine"}}), ok("null"));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(link), "mine");
  EXPECT_TRUE(names_in(outside).empty());
}

TEST_F(SaveDocument, AFailedWriteLeavesTheOldContentAndNoTemporaryFile) {
  const std::string file = tmp.write("ws/a.md", "old content");
  {
    // The 1 MiB limit (1 << 20) is below the 2 MiB content (2 << 20), so the write fails with
    // error 27 while the old content must survive.
    test::FileSizeLimit limit(1 << 20);
    EXPECT_EQ(call("save_document_to_file", {{"filePath", file}, {"content", std::string(2 << 20, 'n')}}),
              err("Failed to save file: File too large (os error 27)"));
  }
  EXPECT_EQ(read_file(file), "old content");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"a.md"});

  // A directory named like a document must be refused with error 21 and left in place, empty.
  tmp.mkdir("ws/folder.md");
  EXPECT_EQ(call("save_document_to_file", {{"filePath", ws("folder.md")}, {"content", "x"}}),
            err("Failed to save file: Is a directory (os error 21)"));
  EXPECT_TRUE(::access(ws("folder.md").c_str(), F_OK) == 0 && names_in(ws("folder.md")).empty());
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.md", "folder.md"}));
}

// Each writer's content has its own letter and its own length, 300000 + i * 1000 bytes. Any
// interleaving of two writes therefore matches no entry, and the find fails. Five rounds give the
// race more chances to show.
TEST_F(SaveDocument, ConcurrentSavesOfOneFileEndWithOneWholeContent) {
  const std::string file = ws("shared.md");
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(300000 + i * 1000, static_cast<char>('a' + i)));
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        if (call("save_document_to_file", {{"filePath", file}, {"content", contents[i]}}) != ok("null")) ++failures;
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_content = read_file(file);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
        << "a mixture of " << final_content.size() << " bytes";
  }
  EXPECT_EQ(names_in(root), std::vector<std::string>{"shared.md"});
}

// A fresh Harness has no workspace set, so the command must refuse before creating ws("a.md").
TEST_F(SaveDocument, NeedsAWorkspace) {
  test::Harness fresh;
  EXPECT_EQ(test::invoke(fresh.context(), "save_document_to_file", {{"filePath", ws("a")}, {"content", ""}}),
            err("No workspace configured"));
  EXPECT_FALSE(test::path_exists_no_follow(ws("a.md")));
}

// Loading is not limited to .md: notes.txt answers its text as a JSON string. Invalid UTF-8, a
// missing file, a folder and a link leading outside each give their own error.
TEST_F(LoadDocument, AnswersTheTextOrTheReadFailure) {
  const std::string text = "line one\n\"quoted\" é ✓\ttab\x01";
  tmp.write("ws/notes.txt", text);
  tmp.write("ws/bad.md", "ok\xFF\xFE");
  tmp.mkdir("ws/folder");
  tmp.write("outside/secret.md", "secret");
  tmp.symlink(outside + "/secret.md", "ws/leak.md");
  struct Case {
    std::string path;
    app_lib::Answer answer;
  } cases[] = {
      {ws("notes.txt"), ok(json_quote(text))},
      {ws("bad.md"), err("Failed to read file: stream did not contain valid UTF-8")},
      {ws("missing.md"), err("Failed to read file: No such file or directory (os error 2)")},
      {ws("folder"), err("Failed to read file: Is a directory (os error 21)")},
      {ws("leak.md"), err("Security error: Access denied: path '" + ws("leak.md") + "' is outside workspace '" +
                          root + "'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call("load_document_from_file", {{"filePath", c.path}}), c.answer);
  }
}

TEST_F(LoadDocument, WritesTheLoadedLineWithTheResolvedPath) {
  tmp.write("ws/a.md", "a");
  tmp.symlink(ws("a.md"), "ws/alias.md");
  test::LogCapture log;
  // The log must hold exactly one line, naming the link's resolved target a.md rather than
  // alias.md.
  ASSERT_EQ(call("load_document_from_file", {{"filePath", ws("alias.md")}}), ok(R"("a")"));
  EXPECT_EQ(log.lines(), (std::vector<test::LogLine>{{Level::Info, kFileOps, "📄 Loaded document: " + quote_path(ws("a.md"))}}));
}

TEST_F(CreateNewFile, CreatesTheTitledDocumentOnceAndRefusesASecondTime) {
  test::LogCapture log;
  const std::string path = ws("Meeting notes.md");
  ASSERT_EQ(call("create_new_file", {{"workspacePath", root}, {"fileName", "Meeting notes"}}), ok(json_quote(path)));
  EXPECT_EQ(read_file(path), "# Meeting notes\n\nStart writing...");
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "✨ Created new file: " + quote_path(path)));
  // Shortening the file to "# M" shows that the refused second call did not rewrite it.
  ASSERT_EQ(::truncate(path.c_str(), 3), 0);
  EXPECT_EQ(call("create_new_file", {{"workspacePath", root}, {"fileName", "Meeting notes"}}),
            err("File already exists"));
  EXPECT_EQ(read_file(path), "# M");
}

// Every ".md" is removed from the title but kept in the file name, e.g. "a.md.b.md" gives the
// title "a.b". Slash, colon and question mark become underscores, surrounding spaces and dots are
// trimmed, and an empty name becomes "unnamed".
TEST_F(CreateNewFile, SanitisesTheNameAndTakesEveryDotMdOutOfTheTitle) {
  struct Case {
    std::string given, file, title;
  } cases[] = {
      {"a.mdb", "a.mdb.md", "ab"},       {"x.mdx.md", "x.mdx.md", "xx"},      {"a.md.b.md", "a.md.b.md", "a.b"},
      {"a/b:c?", "a_b_c_.md", "a_b_c_"}, {"  ..report.. ", "report.md", "report"}, {"", "unnamed.md", "unnamed"},
  };
  tmp.mkdir("ws/sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(call("create_new_file", {{"workspacePath", ws("sub")}, {"fileName", c.given}}),
              ok(json_quote(ws("sub/" + c.file))));
    EXPECT_EQ(read_file(ws("sub/" + c.file)), "# " + c.title + "\n\nStart writing...");
  }
}

// A workspacePath that is a file, or that lies outside, is refused. A dangling link named
// planted.md counts as an existing file, so nothing is created through it in the outside folder.
TEST_F(CreateNewFile, RefusesFoldersThatAreNotThereAndNeverWritesThroughALink) {
  const std::string file = tmp.write("ws/a.md", "a");
  EXPECT_EQ(call("create_new_file", {{"workspacePath", file}, {"fileName", "x"}}),
            err("Security error: Invalid path '" + file + "': Path is not a directory or does not exist"));
  EXPECT_EQ(call("create_new_file", {{"workspacePath", outside}, {"fileName", "x"}}),
            err("Security error: Access denied: path '" + outside + "' is outside workspace '" + root + "'"));
  tmp.symlink(outside + "/planted.md", "ws/planted.md");
  EXPECT_EQ(call("create_new_file", {{"workspacePath", root}, {"fileName", "planted"}}), err("File already exists"));
  EXPECT_TRUE(names_in(outside).empty());
}

// The answer names the folder through the resolved link with its 0xFF byte shown as the
// replacement character. The file itself is written under the real 0xFF name.
TEST_F(CreateNewFile, AnswersAPathOutsideUtf8WithReplacementCharacters) {
  tmp.mkdir("ws/\xFF");
  tmp.symlink(ws("\xFF"), "ws/link");
  EXPECT_EQ(call("create_new_file", {{"workspacePath", ws("link")}, {"fileName", "n"}}),
            ok(json_quote(ws("\xEF\xBF\xBD/n.md"))));
  EXPECT_EQ(read_file(ws("\xFF/n.md")), "# n\n\nStart writing...");
}

TEST_F(CreateNewFile, AFailedContentWriteLeavesTheCreatedFile) {
  {
    // With a file-size limit of 0, the title cannot be written, yet the created file must stay
    // behind, empty.
    test::FileSizeLimit limit(0);
    EXPECT_EQ(call("create_new_file", {{"workspacePath", root}, {"fileName", "big"}}),
              err("Failed to write file content: File too large (os error 27)"));
  }
  EXPECT_EQ(read_file(ws("big.md")), "");
}

// Only names ending in exactly lowercase ".md" may go: "x.MD" and "x." are refused, and "README"
// and ".md" count as having no extension. The link a.md is judged by its target b.txt.
TEST_F(DeleteFile, RemovesOnlyMarkdownFilesByTheirExactExtension) {
  for (const char* name : {"x.MD", "README", ".md", "x.", "b.txt", "c.md", "keep.md"}) tmp.write(std::string("ws/") + name, name);
  tmp.symlink(ws("b.txt"), "ws/a.md");
  tmp.symlink(ws("c.md"), "ws/to-c.md");
  tmp.mkdir("ws/folder.md");
  // Built with an explicit length of 11 so the NUL byte stays inside the string instead of ending
  // it. keep.md must survive the attempt.
  const std::string nul_name = ws(std::string("keep.md\0.md", 11));
  struct Case {
    std::string path;
    app_lib::Answer answer;
  } cases[] = {
      {ws("x.MD"), err("Can only delete markdown (.md) files")},
      {ws("README"), err("File has no extension - cannot delete")},
      {ws(".md"), err("File has no extension - cannot delete")},
      {ws("x."), err("Can only delete markdown (.md) files")},
      {ws("a.md"), err("Can only delete markdown (.md) files")},
      {ws("missing.md"), err("Failed to delete file: No such file or directory (os error 2)")},
      {ws("folder.md"), err("Failed to delete file: Is a directory (os error 21)")},
      {nul_name, err("Failed to delete file: file name contained an unexpected NUL byte")},
      {ws("../outside/z.md"), err("Security error: Invalid path pattern '" + ws("../outside/z.md") +
                                  "': Path contains directory traversal patterns")},
      {ws("to-c.md"), ok("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // to-c.md is the only case that succeeds, and c.md missing from the final listing shows that
    // it removed the target.
    EXPECT_EQ(call("delete_file", {{"filePath", c.path}}), c.answer);
  }
  // The link's target went, the link stayed; everything else is as it was.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".md", "README", "a.md", "b.txt", "folder.md", "keep.md",
                                                      "to-c.md", "x.", "x.MD"}));
}

TEST_F(DeleteFile, WritesTheDeletedLine) {
  const std::string file = tmp.write("ws/gone.md", "x");
  test::LogCapture log;
  ASSERT_EQ(call("delete_file", {{"filePath", file}}), ok("null"));
  // The check does not follow links, so a link left at the path would still count as present.
  EXPECT_FALSE(test::path_exists_no_follow(file));
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "🗑️ Deleted file: " + quote_path(file)));
}

}  // namespace
