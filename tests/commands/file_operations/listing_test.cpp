// list_workspace_files and list_workspace_contents.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "utils/text.h"
#include "workspace_fixture.h"

namespace {

using test::err;
using test::kFileOps;
using test::ok;
using Level = app_lib::log::Level;
using nlohmann::json;

// Builds on WorkspaceTest, whose root, ws(), tmp, outside and call() the tests use; the helpers
// turn an answer into JSON so listings can be compared by entry name.
class Listing : public test::WorkspaceTest {
 protected:
  // The answer parsed, or the error text as a JSON string.
  json list(const char* command, const std::string& folder) {
    // The two commands take the folder under different argument names: workspacePath for
    // list_workspace_files, directoryPath for list_workspace_contents.
    const auto answer = call(command, {{command == std::string("list_workspace_files") ? "workspacePath" : "directoryPath",
                                        folder}});
    // An error becomes a JSON string, so a test can compare it with plain text; a successful
    // answer must be valid JSON or parse throws.
    return answer ? json::parse(*answer) : json(answer.error());
  }
  static std::vector<std::string> names(const json& entries) {
    std::vector<std::string> out;
    // Keeps the entries in the order the command returned them, since several tests check the sort
    // order.
    for (const auto& e : entries) out.push_back(e.at("name"));
    return out;
  }
  static void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // AT_SYMLINK_NOFOLLOW sets the times of the path itself, not a link's target; access and
    // modification times get the same value, and negative seconds give a time before 1970.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

constexpr const char* kBoth[] = {"list_workspace_files", "list_workspace_contents"};

TEST_F(Listing, ShowsFoldersAndMarkdownFilesButNoHiddenNamesAndFollowsNoLink) {
  // Only a.md is listed among these files: a.MD and a.markdown fail the extension match, md has no
  // dot before it, names starting with a dot are hidden, and b.txt is not markdown.
  for (const char* f : {"a.md", "a.MD", "a.markdown", "md", ".md", ".notes.md", "b.txt"}) tmp.write(std::string("ws/") + f, "x");
  // Folders are listed whatever their name, so old.md appears as a folder, while .git is hidden.
  for (const char* d : {"Projects", "old.md", ".git"}) tmp.mkdir(std::string("ws/") + d);
  tmp.symlink(ws("Projects"), "ws/linked-folder");
  // Both links point at Projects: linked-folder is absent and linked.md is listed as a file, so a
  // link is judged by its own name and type, not its target's.
  tmp.symlink(ws("Projects"), "ws/linked.md");
  for (const char* command : kBoth) {
    SCOPED_TRACE(command);
    const json entries = list(command, root);
    // Folders come first in both orders; list_workspace_files ignores case (old.md before
    // Projects), while list_workspace_contents compares bytes ('P' 0x50 before 'o' 0x6F).
    const bool byte_wise = command == std::string("list_workspace_contents");
    const std::vector<std::string> expected =
        byte_wise ? std::vector<std::string>{"Projects", "old.md", "a.md", "linked.md"}
                  : std::vector<std::string>{"old.md", "Projects", "a.md", "linked.md"};
    EXPECT_EQ(names(entries), expected);
    EXPECT_TRUE(entries[0].at("is_directory").get<bool>() && entries[1].at("is_directory").get<bool>());
    const json& link = entries[3];
    EXPECT_FALSE(link.at("is_directory").get<bool>());
    EXPECT_EQ(link.at("size").get<uint64_t>(), ws("Projects").size());  // the link's own size: its target text
  }
}

TEST_F(Listing, WritesTheCompactAnswerWithItsKeysInOrder) {
  const std::string file = tmp.write("ws/notes/a \"q\".md", "12345");
  set_mtime(file, 1700000000, 120000000);
  set_mtime(ws("notes"), -1, 900000000);  // 0.1 s before 1970
  // The answer is compact JSON with keys name, path, size, modified and is_directory in that
  // order, the quotes in the name escaped, and modified written as seconds and nanoseconds.
  const std::string expected_file = R"({"name":"a \"q\".md","path":")" + ws("notes") + R"(/a \"q\".md","size":5,)" +
                                    R"("modified":"SystemTime { tv_sec: 1700000000, tv_nsec: 120000000 }","is_directory":false})";
  for (const char* command : kBoth) {
    SCOPED_TRACE(command);
    const std::string key = command == std::string("list_workspace_files") ? "workspacePath" : "directoryPath";
    // With or without a separator at the end, one "/" joins folder and name.
    EXPECT_EQ(call(command, {{key, ws("notes")}}), ok("[" + expected_file + "]"));
    EXPECT_EQ(call(command, {{key, ws("notes/")}}), ok("[" + expected_file + "]"));
    struct stat st {};
    // A folder's own size depends on the file system, so the expected value is read with lstat
    // instead of fixed.
    ASSERT_EQ(::lstat(ws("notes").c_str(), &st), 0);
    EXPECT_EQ(call(command, {{key, root}}),
              ok(R"([{"name":"notes","path":")" + ws("notes") + R"(","size":)" + std::to_string(st.st_size) +
                 R"(,"modified":"SystemTime { tv_sec: -1, tv_nsec: 900000000 }","is_directory":true}])"));
  }
}

TEST_F(Listing, WholeSecondTimesAndNamesOutsideUtf8) {
  // The two leading bytes are not valid UTF-8; each is expected back as its own three-byte
  // replacement sequence in both name and path.
  const std::string file = tmp.write("ws/\xFF\xFEraw.md", "x");
  set_mtime(file, 86400, 0);
  for (const char* command : kBoth) {
    SCOPED_TRACE(command);
    const json entries = list(command, root);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("name"), "\xEF\xBF\xBD\xEF\xBF\xBDraw.md");
    EXPECT_EQ(entries[0].at("path"), ws("\xEF\xBF\xBD\xEF\xBF\xBDraw.md"));
    // Zero nanoseconds are still written out as tv_nsec: 0.
    EXPECT_EQ(entries[0].at("modified"), "SystemTime { tv_sec: 86400, tv_nsec: 0 }");
  }
}

TEST_F(Listing, OrdersFoldersFirstThenCaseInsensitiveOrByteWise) {
  // Latin and Greek names in both cases check that the case-insensitive order lowers non-ASCII
  // letters too.
  for (const char* d : {"archive", "Zeta", "ΑΣ", "ασ"}) tmp.mkdir(std::string("ws/") + d);
  for (const char* f : {"apple.md", "Banana.md", "Ωmega.md", "ωb.md"}) tmp.write(std::string("ws/") + f, "x");
  // Final sigma: "ΑΣ" lower-cases to "ας", which sorts before "ασ".
  EXPECT_EQ(names(list("list_workspace_files", root)),
            (std::vector<std::string>{"archive", "Zeta", "ΑΣ", "ασ", "apple.md", "Banana.md", "ωb.md", "Ωmega.md"}));
  // Byte-wise, capitals sort first within each script ('Z' before 'a', 'Ω' before 'ω'), and every
  // Latin name comes before every Greek one.
  EXPECT_EQ(names(list("list_workspace_contents", root)),
            (std::vector<std::string>{"Zeta", "archive", "ΑΣ", "ασ", "Banana.md", "apple.md", "Ωmega.md", "ωb.md"}));
}

TEST_F(Listing, NamesEqualButForCaseKeepTheEnumerationOrder) {
  const std::vector<std::string> variants = {"Readme.md", "README.md", "readme.md", "ReadMe.md"};
  for (const auto& name : variants) tmp.write("ws/" + name, "x");
  // The real readdir order, minus dot names, is the expected list_workspace_files order: names
  // equal but for case keep the order the file system returned them in.
  std::vector<std::string> enumerated;
  DIR* d = ::opendir(root.c_str());
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') enumerated.emplace_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names(list("list_workspace_files", root)), enumerated);
  // README comes before ReadMe because 'A' (0x41) < 'a' (0x61), ReadMe before Readme because 'M' <
  // 'm', and readme comes last because 'r' > 'R'.
  EXPECT_EQ(names(list("list_workspace_contents", root)),
            (std::vector<std::string>{"README.md", "ReadMe.md", "Readme.md", "readme.md"}));
}

TEST_F(Listing, EmptyAnswersAndReadFailures) {
  // A folder holding only a hidden file and a non-markdown file lists as an empty array, not an
  // error.
  tmp.write("ws/only/.hidden.md", "x");
  tmp.write("ws/only/notes.txt", "x");
  const std::string file = tmp.write("ws/file.md", "x");
  for (const char* command : kBoth) {
    SCOPED_TRACE(command);
    const std::string key = command == std::string("list_workspace_files") ? "workspacePath" : "directoryPath";
    EXPECT_EQ(call(command, {{key, ws("only")}}), ok("[]"));
    // Listing a file fails while reading it as a folder, and the OS error text with its number is
    // passed through.
    EXPECT_EQ(call(command, {{key, file}}), err("Failed to read directory: Not a directory (os error 20)"));
  }
}

TEST_F(Listing, ListWorkspaceFilesStaysInsideTheWorkspace) {
  // ws2 starts with the workspace's own name and must still be denied; ws/out links outside, and
  // into-ws links from outside to the root.
  tmp.mkdir("ws2");
  tmp.write("outside/o.md", "x");
  tmp.symlink(outside, "ws/out");
  tmp.symlink(root, "into-ws");
  tmp.write("ws/in.md", "x");
  const std::string denied = "Access denied: path outside workspace";
  struct Case {
    std::string path;
    std::string error;  // empty: listed
  } cases[] = {
      {root, ""},
      {ws("../outside"), denied},
      {ws("../nothing"), "Invalid workspace path"},
      {tmp / "ws2", denied},
      {ws("out"), denied},
      {std::string("ws\0x", 4), "Invalid workspace path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::LogCapture log;
    const json answer = list("list_workspace_files", c.path);
    if (c.error.empty()) {
      EXPECT_EQ(names(answer), std::vector<std::string>{"in.md"});
    } else {
      EXPECT_EQ(answer, c.error);
    }
    // Only denied paths log the warning; invalid paths, such as a missing one or one holding a NUL
    // byte, fail without it.
    EXPECT_EQ(log.has(Level::Warn, kFileOps, "⚠️ Attempted to list files outside workspace: " + c.path),
              c.error == denied);
  }
  // A link from outside into the workspace is listed under the path as passed.
  const json through_link = list("list_workspace_files", tmp / "into-ws");
  ASSERT_EQ(through_link.size(), 1u);
  EXPECT_EQ(through_link[0].at("path"), tmp / "into-ws/in.md");
}

TEST_F(Listing, ListWorkspaceFilesNeedsAConfiguredWorkspaceThatStillExists) {
  // A fresh harness has no workspace set, so the call fails before the requested path is looked
  // at.
  test::Harness fresh;
  EXPECT_EQ(test::invoke(fresh.context(), "list_workspace_files", {{"workspacePath", root}}),
            err("No workspace configured"));
  // A configured workspace that is missing on disk is rejected, even though the requested root
  // exists.
  ASSERT_TRUE(fresh.state->set_workspace_path(tmp / "gone"));
  EXPECT_EQ(test::invoke(fresh.context(), "list_workspace_files", {{"workspacePath", root}}),
            err("Invalid configured workspace"));
}

TEST_F(Listing, ListWorkspaceContentsListsAnyExistingFolder) {
  tmp.write("outside/o.md", "x");
  test::Harness fresh;  // no workspace needed
  const auto contents = [&](const std::string& path) {
    return test::invoke(fresh.context(), "list_workspace_contents", {{"directoryPath", path}});
  };
  // list_workspace_contents makes no workspace check, so a folder outside lists normally.
  EXPECT_EQ(json::parse(*contents(outside))[0].at("path"), outside + "/o.md");
  // An empty path counts as missing, with nothing after the colon.
  EXPECT_EQ(contents(""), err("Directory does not exist: "));
  EXPECT_EQ(contents(tmp / "missing"), err("Directory does not exist: " + tmp / "missing"));
  // The NUL byte reaches the error text intact, so the expected string is built with an explicit
  // length: 26 characters of message plus "a\0b" make 29.
  EXPECT_EQ(contents(std::string("a\0b", 3)), err(std::string("Directory does not exist: a\0b", 29)));
}

}  // namespace
