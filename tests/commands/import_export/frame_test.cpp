// What the three commands share: the workspace root, the one checked path and
// the argument keys.

#include "fixture.h"

namespace test {
namespace {

// Each command, given its own argument keys, answers the workspace error.
TEST(ImportExportFrame, EveryCommandNeedsAWorkspace) {
  Harness h;
  for (const auto& [name, k1, k2] : {std::tuple{"import_markdown_file", "sourcePath", "destFolder"},
                                     std::tuple{"import_folder", "sourcePath", "destFolder"},
                                     std::tuple{"export_document", "documentPath", "destPath"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke(h.context(), name, {{k1, "/tmp"}, {k2, "/tmp"}}), err("No workspace configured"));
  }
}

TEST(ImportExportFrame, ArgumentsAreReadByTheirCamelCaseKeysBeforeAnyWork) {
  Harness h;
  // A snake_case key counts as missing, and the error names the expected camelCase key. The
  // harness has no workspace, so the key check comes before the workspace check.
  const auto answer = invoke(h.context(), "import_folder", {{"source_path", "/tmp"}, {"destFolder", "/tmp"}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("`sourcePath`"), std::string::npos) << answer.error();
  EXPECT_NE(invoke(h.context(), "export_document", {{"documentPath", "x"}}).error().find("`destPath`"),
            std::string::npos);
}

using ImportFrame = ImportExportTest;

TEST_F(ImportFrame, ADestinationFolderThatIsNoWorkspaceFolderIsRefusedBeforeTheSourceIsRead) {
  tmp.write("outside/a.md", "a");
  tmp.mkdir("outside/tree");
  tmp.write("ws/file.md", "f");
  struct Case {
    std::string folder, text;
  } cases[] = {
      {ws + "/file.md", "Invalid path '" + ws + "/file.md': Path is not a directory or does not exist"},
      {ws + "/missing", "Invalid path '" + ws + "/missing': Path is not a directory or does not exist"},
      {ws + "/no/such", "Invalid path '" + ws + "/no/such': Parent directory does not exist"},
      {outside, "Access denied: path '" + outside + "' is outside workspace '" + ws + "'"},
      {ws + "/../outside", "Invalid path pattern '" + ws + "/../outside': Path contains directory traversal patterns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Both imports check the destination folder before reading the source. A file or a missing
    // path is not a directory, a missing parent is named as such, and .. is refused as a pattern.
    EXPECT_EQ(import_file(outside + "/a.md", c.folder), err("Security error: " + c.text));
    EXPECT_EQ(import_folder(outside + "/tree", c.folder), err("Security error: " + c.text));
  }
  // Nothing was written beside the sources, and no module line was logged.
  EXPECT_FALSE(path_exists_no_follow(outside + "/a.md.md"));
  EXPECT_FALSE(path_exists_no_follow(outside + "/tree/tree"));
  EXPECT_TRUE(module_lines().empty());
}

}  // namespace
}  // namespace test
