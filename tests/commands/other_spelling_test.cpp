// The copying commands on the file systems of USB sticks, which ignore case:
// a copy onto another spelling of its source's own name is a copy of the file
// onto itself, though their FUSE drivers give each spelling an inode number of
// its own. The note must stay whole under one spelling, and the medium alive.

#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/invoke.h"
#include "support/mounts.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace {

// The names in `folder` that spell `name` in any case.
std::vector<std::string> spellings_of(const std::string& name, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : test::names_in(folder))
    if (::strcasecmp(entry.c_str(), name.c_str()) == 0) out.push_back(entry);
  return out;
}

TEST(CopyOntoAnotherSpelling, KeepsTheNoteWholeUnderOneSpellingAndTheMediumAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct FileSystem {
    const char* name;
    std::function<test::MountResult()> mount;
  };
  const FileSystem file_systems[] = {
      {"exFAT through FUSE", [] { return test::Mount::exfat("uid=0,gid=0,umask=022"); }},
      {"FAT through FUSE", [] { return test::Mount::fat(); }},
  };
  struct Command {
    const char* name;
    std::string source;  // the note, below the workspace
    std::function<nlohmann::json(const std::string& ws)> args;
  };
  const Command commands[] = {
      {"copy_file", "Notes.md",
       [](const std::string& ws) {
         return nlohmann::json{{"sourcePath", ws + "/Notes.md"}, {"destPath", ws + "/notes.md"}};
       }},
      {"export_document", "Notes.md",
       [](const std::string& ws) {
         return nlohmann::json{{"documentPath", ws + "/Notes.md"}, {"destPath", ws + "/NOTES.md"}};
       }},
      {"import_markdown_file", "d/Notes.md",
       [](const std::string& ws) {
         return nlohmann::json{{"sourcePath", ws + "/d/Notes.md"}, {"destFolder", ws + "/D"}};
       }},
  };
  for (const auto& file_system : file_systems) {
    auto mounted = file_system.mount();
    if (!mounted) GTEST_SKIP() << mounted.error();
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(file_system.name) + ", " + command.name);
      // A workspace of each command's own.
      const std::string ws = (*mounted)->path() + "/" + command.name;
      ASSERT_TRUE(app_lib::fs::create_dir_all(ws + "/d"));
      test::write_file(ws + "/" + command.source, "the note");
      test::Harness harness;
      ASSERT_TRUE(harness.state->set_workspace_path(ws));
      const auto answer = test::invoke(harness.context(), command.name, command.args(ws));
      EXPECT_TRUE(answer) << answer.error();
      const std::string folder = *app_lib::fs::parent(ws + "/" + command.source);
      // A dead mount lists nothing.
      const auto spellings = spellings_of("notes.md", folder);
      EXPECT_EQ(spellings.size(), 1u) << ::testing::PrintToString(test::names_in(folder));
      if (spellings.size() == 1) {
        EXPECT_EQ(test::read_file(folder + "/" + spellings.front()), "the note");
      }
      EXPECT_EQ(test::names_in(folder).size(), folder == ws ? 2u : 1u)
          << "a temporary file left: " << ::testing::PrintToString(test::names_in(folder));
    }
  }
}

}  // namespace
