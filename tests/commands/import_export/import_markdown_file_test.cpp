/*
 * Checks the markdown import command end to end through the ImportExportTest fixture. A source
 * file is copied byte for byte into a destination folder under a cleaned name ending in .md, keeps
 * its mode, and an info line is logged. The tests also pin how the copy behaves when run again,
 * when the folder or the destination is a symlink, when a file is copied onto itself, after a
 * child process is killed mid-write, and when the source is not a regular file. Most cases go
 * through import_file and compare its JSON answer with ok or err; two call import_markdown_file
 * directly with the fixture state.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "commands/import_export/import_export.h"
#include "fixture.h"
#include "support/child_process.h"

namespace test {
namespace {

using ImportMarkdownFile = ImportExportTest;

TEST_F(ImportMarkdownFile, CopiesTheBytesUnderASafeNameEndingInMd) {
  tmp.mkdir("ws/inbox");
  // Each pair maps a source name to the name it must get. ':' and '?' become '_', and leading and
  // trailing spaces and dots are trimmed. A name left empty becomes "unnamed". ".md" is appended
  // unless the name already ends in lowercase ".md", so "Notes.MD" becomes "Notes.MD.md" while
  // "plain.md" stays as it is.
  struct Case {
    std::string source_name, imported_name;
  } cases[] = {
      {"Read:me?.txt", "Read_me_.txt.md"}, {"...", "unnamed.md"},      {"Notes.MD", "Notes.MD.md"},
      {"plain.md", "plain.md"},            {"page.html", "page.html.md"}, {" .draft. ", "draft.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_name);
    // The content ends in CRLF and a control byte, so any line-ending or text-mode conversion
    // during the copy would show up as a mismatch.
    const std::string content = "bytes of " + c.source_name + "\r\n\x01";
    const std::string source = tmp.write("outside/" + c.source_name, content);
    ::chmod(source.c_str(), 0640);
    const std::string dest = ws + "/inbox/" + c.imported_name;
    EXPECT_EQ(import_file(source, ws + "/inbox"), ok(json_text(dest)));
    EXPECT_EQ(read_file(dest), content);
    // The 0640 set on the source must carry over to the copy.
    EXPECT_EQ(mode_of(dest), 0640u);
    EXPECT_TRUE(logged_info("📥 Imported: " + source + " → " + dest)) << source;
  }
}

TEST_F(ImportMarkdownFile, ANameOutsideUtf8IsAnsweredWithReplacementCharacters) {
  // Not reachable through JSON, which carries UTF-8 only; the command itself copes.
  const std::string source = tmp.write("outside/caf\xff.md", "c");
  const auto answer = app_lib::commands::import_export::import_markdown_file(*h.state, source, ws);
  // The invalid byte 0xff turns into the three-byte UTF-8 replacement character, both in the
  // answer and in the file name on disk.
  EXPECT_EQ(answer, ws + "/caf\xef\xbf\xbd.md");
  EXPECT_EQ(read_file(ws + "/caf\xef\xbf\xbd.md"), "c");
}

TEST_F(ImportMarkdownFile, ImportingAgainReplacesTheFirstCopy) {
  const std::string source = tmp.write("outside/n.txt", "first");
  EXPECT_EQ(import_file(source, ws), ok(json_text(ws + "/n.txt.md")));
  tmp.write("outside/n.txt", "second");
  // A second import of the same source overwrites n.txt.md with the new content instead of
  // choosing a fresh name.
  EXPECT_EQ(import_file(source, ws), ok(json_text(ws + "/n.txt.md")));
  EXPECT_EQ(read_file(ws + "/n.txt.md"), "second");
}

TEST_F(ImportMarkdownFile, AnswersThePathUnderTheLinkTarget) {
  tmp.mkdir("ws/real");
  tmp.symlink(ws + "/real", "ws/alias");
  const std::string source = tmp.write("outside/a.md", "a");
  // The answer names the resolved folder "real", not the "alias" path that was passed in.
  EXPECT_EQ(import_file(source, ws + "/alias"), ok(json_text(ws + "/real/a.md")));
}

TEST_F(ImportMarkdownFile, AFileImportedOntoItselfKeepsItsContent) {
  const std::string doc = tmp.write("ws/notes/a.md", "precious");
  // Source and destination are the same file, so the copy must not truncate the file before
  // reading it.
  EXPECT_EQ(import_file(doc, ws + "/notes"), ok(json_text(doc)));
  EXPECT_EQ(read_file(doc), "precious");
}

TEST_F(ImportMarkdownFile, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
  const std::string victim = tmp.write("outside/victim.md", "untouched");
  // a.md links to an existing file outside the workspace and b.md is a dangling link. Both must
  // become regular files, the linked file must keep its content, and nothing may be created at the
  // dangling target.
  tmp.symlink(victim, "ws/a.md");
  tmp.symlink(outside + "/gone.md", "ws/b.md");
  for (const char* name : {"a.md", "b.md"}) {
    SCOPED_TRACE(name);
    const std::string source = tmp.write(std::string("outside/src/") + name, "new");
    EXPECT_EQ(import_file(source, ws), ok(json_text(ws + "/" + name)));
    EXPECT_FALSE(is_link(ws + "/" + name));
    EXPECT_EQ(read_file(ws + "/" + name), "new");
  }
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(path_exists_no_follow(outside + "/gone.md"));
}

// Where the file system has no unnamed files, an import killed half-way leaves
// its hidden temporary file; the next import of that name removes it.
TEST_F(ImportMarkdownFile, RemovesWhatAnImportKilledHalfWayLeftBehind) {
  // 3 << 20 is 3,145,728 bytes of 'b', a copy long enough to be killed part-way.
  const std::string source = tmp.write("outside/big.txt", std::string(3 << 20, 'b'));
  const std::string dest = ws + "/big.txt.md";
  for (int kill = 0; kill < 2; ++kill) {
    // The child calls the command itself: the dispatcher's workers do not survive a fork.
    const auto killed = kill_while_writing(
        [&] { (void)app_lib::commands::import_export::import_markdown_file(*h.state, source, ws); },
        UnnamedFiles::Refused);
    // The child must have died by a signal, not exited; otherwise no half-written import was
    // produced.
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status << " " << killed.output;
  }
  EXPECT_EQ(import_file(source, ws), ok(json_text(dest)));
  EXPECT_EQ(read_file(dest), read_file(source));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ws)) names.push_back(e.path().filename().string());
  // Only the imported file remains, so the leftover temporary files from both killed runs were
  // removed.
  EXPECT_EQ(names, std::vector<std::string>{"big.txt.md"});
}

TEST_F(ImportMarkdownFile, RefusesSourcesThatAreNoRegularFile) {
  tmp.mkdir("outside/folder");
  const std::string fifo = outside + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tmp.symlink(outside + "/nothing", "outside/dangling.md");
  // A missing file and a dangling link both count as nonexistent. A folder, a FIFO and the root
  // are refused as not files.
  struct Case {
    std::string source, text;
  } cases[] = {
      {outside + "/missing.md", "Source file does not exist: " + outside + "/missing.md"},
      {outside + "/dangling.md", "Source file does not exist: " + outside + "/dangling.md"},
      {outside + "/folder", "Source is not a file: " + outside + "/folder"},
      {fifo, "Source is not a file: " + fifo},
      {"/", "Source is not a file: /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(import_file(c.source, ws), err(c.text));
  }
}

TEST_F(ImportMarkdownFile, ReportsAFailedCopyWithItsCause) {
  tmp.mkdir("ws/taken.md");
  const std::string source = tmp.write("outside/taken.md", "x");
  // A directory already named taken.md blocks the copy, and the OS error text (error 21) is passed
  // through after the prefix.
  EXPECT_EQ(import_file(source, ws), err("Failed to import file: Is a directory (os error 21)"));
  EXPECT_TRUE(module_lines().empty());
}

TEST_F(ImportMarkdownFile, TakesARelativeSourceFromTheCurrentFolder) {
  tmp.write("outside/rel.txt", "r");
  // getcwd(nullptr, 0) allocates its buffer, which is freed after the old folder is restored. The
  // answer is saved before restoring, so the checks run in the original folder.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(outside.c_str()), 0);
  const auto answer = import_file("rel.txt", ws);
  ASSERT_EQ(::chdir(previous), 0);
  ::free(previous);
  EXPECT_EQ(answer, ok(json_text(ws + "/rel.txt.md")));
  // The log line keeps the relative source as given, while the answer holds the absolute
  // destination.
  EXPECT_TRUE(logged_info("📥 Imported: rel.txt → " + ws + "/rel.txt.md"));
}

}  // namespace
}  // namespace test
