/*
 * Tests the export_document command, which copies a workspace document to a destination inside or
 * outside the workspace, keeps its bytes and permission bits, and answers null. The fixture sets
 * up a workspace ws and a folder outside it, side by side. Only the document path is checked
 * against the workspace; the destination only needs an existing parent folder. A failure answers
 * the text of the step that failed and leaves nothing at the destination.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace test {
namespace {

using ExportDocument = ImportExportTest;

TEST_F(ExportDocument, CopiesTheDocumentToAnyPathAndReplacesAFileThere) {
  const std::string doc = tmp.write("ws/notes/a.md", "exported bytes");
  ::chmod(doc.c_str(), 0604);
  // The existing file is longer than the new content, so leftover bytes from an overwrite that
  // does not shorten the file would make the read differ.
  tmp.write("outside/existing.html", "old content, longer");
  for (const std::string& dest : {outside + "/a.txt", outside + "/existing.html"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(export_document(doc, dest), ok("null"));
    EXPECT_EQ(read_file(dest), "exported bytes");
    EXPECT_EQ(mode_of(dest), 0604u);
    EXPECT_TRUE(logged_info("📤 Exported: " + doc + " → " + dest));
  }
}

TEST_F(ExportDocument, ExportingOntoItselfKeepsTheContent) {
  const std::string doc = tmp.write("ws/a.md", "precious");
  tmp.symlink(doc, "outside/alias.md");
  // Exporting onto itself, or onto a hard link to the same file, must not empty the source before
  // it is read.
  EXPECT_EQ(export_document(doc, doc), ok("null"));
  EXPECT_EQ(read_file(doc), "precious");
  ASSERT_EQ(::link(doc.c_str(), (outside + "/hard.md").c_str()), 0);
  EXPECT_EQ(export_document(doc, outside + "/hard.md"), ok("null"));
  EXPECT_EQ(read_file(doc), "precious");
  // A link to the document standing at the destination becomes a copy of it.
  EXPECT_EQ(export_document(doc, outside + "/alias.md"), ok("null"));
  EXPECT_FALSE(is_link(outside + "/alias.md"));
  EXPECT_EQ(read_file(outside + "/alias.md"), "precious");
  EXPECT_EQ(read_file(doc), "precious");
}

TEST_F(ExportDocument, RefusesAndFailsWithTheStepsTexts) {
  const std::string doc = tmp.write("ws/a.md", "a");
  tmp.mkdir("ws/folder");
  tmp.mkdir("outside/taken");
  const std::string fifo = ws + "/pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = "the source path is neither a regular file nor a symlink to a regular file";
  // The destination folder is quoted in the error text with backslash escapes, and a bare file
  // name has an empty parent folder.
  struct Case {
    std::string document, dest, text;
  } cases[] = {
      {doc, outside + "/missing/x.md", "Destination directory does not exist: \"" + outside + "/missing\""},
      {doc, outside + "/it's \"odd\"/x.md",
       "Destination directory does not exist: \"" + outside + "/it\\'s \\\"odd\\\"\""},
      {doc, "bare-name.md", "Destination directory does not exist: \"\""},
      {doc, outside + "/taken", "Failed to export document: Is a directory (os error 21)"},
      {ws + "/gone.md", outside + "/x.md", "Document does not exist: " + ws + "/gone.md"},
      {ws + "/nope/gone.md", outside + "/x.md",
       "Security error: Invalid path '" + ws + "/nope/gone.md': Parent directory does not exist"},
      {outside + "/taken", outside + "/x.md",
       "Security error: Access denied: path '" + outside + "/taken' is outside workspace '" + ws + "'"},
      {ws + "/folder", outside + "/x.md", "Failed to export document: " + not_regular},
      {fifo, outside + "/x.md", "Failed to export document: " + not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document + " to " + c.dest);
    EXPECT_EQ(export_document(c.document, c.dest), err(c.text));
  }
  // No case leaves a file behind, and no case logs a module line.
  EXPECT_FALSE(path_exists_no_follow(outside + "/x.md"));
  EXPECT_FALSE(path_exists_no_follow("bare-name.md"));
  EXPECT_TRUE(module_lines().empty());
}

TEST_F(ExportDocument, AcceptsAnExistingRelativeDestinationFolder) {
  const std::string doc = tmp.write("ws/a.md", "rel");
  tmp.mkdir("outside/out");
  // A relative destination resolves against the working directory, so the test moves into outside
  // and back again before checking the result.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(outside.c_str()), 0);
  const auto answer = export_document(doc, "out/a.md");
  ASSERT_EQ(::chdir(previous), 0);
  ::free(previous);
  EXPECT_EQ(answer, ok("null"));
  EXPECT_EQ(read_file(outside + "/out/a.md"), "rel");
}

}  // namespace
}  // namespace test
