/*
 * Tests the import_folder command. It copies a source folder tree into a workspace folder under
 * the source's own name and answers a JSON list of the file paths in the resulting folder,
 * unsorted, which is why sorted_paths is used. The cases cover name cleaning, merging into an
 * existing folder, refusing to import a folder into itself, following symbolic links in the source
 * while refusing them on the destination side, and stopping at the first failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"

namespace test {
namespace {

using ImportFolder = ImportExportTest;
using Paths = std::vector<std::string>;

TEST_F(ImportFolder, CopiesTheWholeTreeAndAnswersItsFilesOnly) {
  tmp.write("outside/Project:1/a.md", "a");
  tmp.write("outside/Project:1/sub/b.txt", "b");
  tmp.write("outside/Project:1/sub/.hidden", "h");
  tmp.write("outside/Project:1/sub/deeper/x:y.md", "xy");
  tmp.write("outside/Project:1/sub/deeper/raw\xfe", "raw");
  tmp.mkdir("outside/Project:1/empty");
  const std::string source = outside + "/Project:1";
  ::chmod((source + "/a.md").c_str(), 0600);
  tmp.mkdir("ws/imports");

  // The colon in the folder name becomes an underscore in the destination, while colons in file
  // names inside the tree are kept.
  const std::string dest = ws + "/imports/Project_1";
  // The raw byte in a file name is answered with the replacement character. The file on disk keeps
  // the original byte, as the read below shows.
  EXPECT_EQ(sorted_paths(import_folder(source, ws + "/imports")),
            (Paths{dest + "/a.md", dest + "/sub/.hidden", dest + "/sub/b.txt", dest + "/sub/deeper/raw\xef\xbf\xbd",
                   dest + "/sub/deeper/x:y.md"}));
  EXPECT_EQ(read_file(dest + "/sub/b.txt"), "b");
  EXPECT_EQ(read_file(dest + "/sub/deeper/raw\xfe"), "raw");
  EXPECT_EQ(read_file(dest + "/sub/deeper/x:y.md"), "xy");
  EXPECT_EQ(mode_of(dest + "/a.md"), 0600u);
  // Empty folders are copied but not listed, since only files are answered.
  EXPECT_TRUE(fs_is_dir(dest + "/empty"));
  EXPECT_TRUE(logged_info("📥 Imported folder: " + source + " → " + dest));
}

TEST_F(ImportFolder, MergesIntoAFolderOfTheSameNameAndListsItsOlderFiles) {
  tmp.write("outside/notes/a.md", "new a");
  tmp.write("outside/notes/sub/c.md", "c");
  tmp.write("ws/notes/a.md", "old a");
  tmp.write("ws/notes/old.md", "old");
  // Same-name files are overwritten, while files found only in the destination stay and are
  // listed.
  EXPECT_EQ(sorted_paths(import_folder(outside + "/notes", ws)),
            (Paths{ws + "/notes/a.md", ws + "/notes/old.md", ws + "/notes/sub/c.md"}));
  EXPECT_EQ(read_file(ws + "/notes/a.md"), "new a");
  EXPECT_EQ(read_file(ws + "/notes/old.md"), "old");
}

TEST_F(ImportFolder, RefusesToImportAFolderIntoItselfOrItsOwnSubfolder) {
  tmp.write("ws/book/ch1.md", "one");
  tmp.mkdir("ws/book/drafts");
  tmp.symlink(ws + "/book", "outside/book-link");
  // A link to the folder counts as the folder itself, so the check sees through a link given as
  // the source.
  struct Case {
    std::string source, folder;
  } cases[] = {
      {ws + "/book", ws + "/book/drafts"},
      {ws + "/book", ws + "/book"},
      {ws + "/book", ws},  // the copy would land on the source itself
      {outside + "/book-link", ws + "/book/drafts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " into " + c.folder);
    EXPECT_EQ(import_folder(c.source, c.folder), err("Cannot import a folder into itself: " + c.source));
  }
  EXPECT_FALSE(path_exists_no_follow(ws + "/book/drafts/book"));
  EXPECT_FALSE(path_exists_no_follow(ws + "/book/drafts/book-link"));
  EXPECT_FALSE(path_exists_no_follow(ws + "/book/book"));
  EXPECT_EQ(read_file(ws + "/book/ch1.md"), "one");
}

TEST_F(ImportFolder, FollowsLinksInTheSourceButNotAroundACycle) {
  tmp.write("outside/shared/s.md", "s");
  tmp.write("outside/src/a.md", "a");
  tmp.write("outside/src/sub/b.md", "b");
  tmp.symlink(outside + "/shared", "outside/src/linked");
  tmp.symlink("..", "outside/src/sub/up");
  tmp.symlink(outside + "/src", "outside/src/self");
  tmp.symlink(outside + "/shared/s.md", "outside/src/s-link.md");

  const std::string dest = ws + "/src";
  // Links to a folder and to a file are copied as a real folder and a real file. sub/up leads back
  // to src and self leads to src itself, so both are left out, and a warning is logged for up.
  EXPECT_EQ(sorted_paths(import_folder(outside + "/src", ws)),
            (Paths{dest + "/a.md", dest + "/linked/s.md", dest + "/s-link.md", dest + "/sub/b.md"}));
  EXPECT_FALSE(is_link(dest + "/linked"));
  EXPECT_FALSE(is_link(dest + "/s-link.md"));
  EXPECT_FALSE(path_exists_no_follow(dest + "/sub/up"));
  EXPECT_FALSE(path_exists_no_follow(dest + "/self"));
  EXPECT_TRUE(log.has(app_lib::log::Level::Warn, kTarget,
                      "⚠️ Not copying " + outside + "/src/sub/up: a symbolic link cycle"));
}

TEST_F(ImportFolder, NeverReadsItsOwnOutputThroughALinkInTheSource) {
  tmp.write("outside/src/a.md", "a");
  // The source holds a link to the workspace itself, so walking the source can reach the folder
  // being written.
  tmp.symlink(ws, "outside/src/workspace");
  tmp.mkdir("ws/imp");
  const std::string dest = ws + "/imp/src";
  const auto files = sorted_paths(import_folder(outside + "/src", ws + "/imp"));
  // The link's copy holds the workspace as it was, without the import's own folder.
  EXPECT_EQ(files, (Paths{dest + "/a.md"}));
  EXPECT_TRUE(fs_is_dir(dest + "/workspace/imp"));
  EXPECT_FALSE(path_exists_no_follow(dest + "/workspace/imp/src"));
}

TEST_F(ImportFolder, DoesNotWriteThroughALinkOnTheDestinationSide) {
  tmp.write("outside/victim/keep.md", "keep");
  const std::string victim_file = tmp.write("outside/victim.md", "untouched");
  tmp.write("outside/src/sub/x.md", "x");
  tmp.write("outside/src/f.md", "f");
  tmp.write("outside/other/y.md", "y");

  // A linked folder where a folder is to be created: refused, nothing written out there.
  tmp.mkdir("ws/a/src");
  // In the destination, src/sub is a link out of the workspace. Creating that folder is refused
  // rather than writing x.md into the link's target.
  tmp.symlink(outside + "/victim", "ws/a/src/sub");
  const auto nested = import_folder(outside + "/src", ws + "/a");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(),
            "Failed to create destination directory: not following a symbolic link: " + ws + "/a/src/sub");
  EXPECT_FALSE(path_exists_no_follow(outside + "/victim/x.md"));

  tmp.mkdir("ws/b");
  tmp.symlink(outside + "/victim", "ws/b/other");
  EXPECT_EQ(import_folder(outside + "/other", ws + "/b"),
            err("Failed to create destination directory: not following a symbolic link: " + ws + "/b/other"));
  EXPECT_FALSE(path_exists_no_follow(outside + "/victim/y.md"));

  // A linked file where a file is to be copied: the link is replaced.
  tmp.mkdir("ws/c/src");
  tmp.symlink(victim_file, "ws/c/src/f.md");
  // For a file, the link is replaced by a copy, and the file it pointed to stays unchanged.
  EXPECT_TRUE(import_folder(outside + "/src", ws + "/c"));
  EXPECT_FALSE(is_link(ws + "/c/src/f.md"));
  EXPECT_EQ(read_file(ws + "/c/src/f.md"), "f");
  EXPECT_EQ(read_file(victim_file), "untouched");
}

TEST_F(ImportFolder, ListsAMergedFolderThatHoldsALinkCycle) {
  tmp.write("outside/notes/n.md", "n");
  tmp.write("ws/notes/old/o.md", "o");
  tmp.symlink("..", "ws/notes/old/loop");
  // Listing the merged folder walks its older files too, without looping through old/loop.
  EXPECT_EQ(sorted_paths(import_folder(outside + "/notes", ws)), (Paths{ws + "/notes/n.md", ws + "/notes/old/o.md"}));
}

TEST_F(ImportFolder, RefusesSourcesThatAreNoFolder) {
  const std::string file = tmp.write("outside/file.md", "f");
  // / and a path ending in .. have no final name to use for the destination folder.
  struct Case {
    std::string source, text;
  } cases[] = {
      {outside + "/missing", "Source folder does not exist: " + outside + "/missing"},
      {file, "Source is not a directory: " + file},
      {"/", "Failed to get folder name"},
      {outside + "/..", "Failed to get folder name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(import_folder(c.source, ws), err(c.text));
  }
}

TEST_F(ImportFolder, StopsAtTheFirstEntryThatCannotBeCopied) {
  tmp.write("outside/bad/sub/ok.md", "ok");
  // A dangling link fails the copy with the operating system's error, and a FIFO is neither a
  // regular file nor a link to one.
  tmp.symlink(outside + "/nowhere", "outside/bad/sub/dangling.md");
  const std::string fifo = tmp.mkdir("outside/pipes") + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string source, text;
  } cases[] = {
      {outside + "/bad", "Failed to copy file: No such file or directory (os error 2)"},
      {outside + "/pipes", "Failed to copy file: the source path is neither a regular file nor a symlink to a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(import_folder(c.source, ws), err(c.text));
  }
  tmp.write("outside/blocked/sub/x.md", "x");
  // A file standing where the subfolder must go makes folder creation fail with "File exists".
  tmp.write("ws/blocked/sub", "a file where a folder goes");
  EXPECT_EQ(import_folder(outside + "/blocked", ws),
            err("Failed to create destination directory: File exists (os error 17)"));
  // A failed import logs no success line.
  EXPECT_FALSE(logged_info("📥 Imported folder: " + outside + "/bad → " + ws + "/bad"));
}

}  // namespace
}  // namespace test
