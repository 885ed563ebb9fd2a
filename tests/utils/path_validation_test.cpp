/*
 * Exercises the workspace path checks and filename sanitizing through their exact result texts.
 * Inside a temp folder, the fixture builds a workspace with a subfolder, a file, and links
 * pointing out of, into and within it. It also adds a dangling link, a self-referring link and a
 * sibling folder whose name starts with the workspace's. Each test runs a table of paths through
 * one checker and compares a single string holding either the resolved path or the error message,
 * so both outcome and wording are pinned. sanitize_filename is checked on its own, without the
 * file tree.
 */
#include "utils/path_validation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace app_lib::utils {
namespace {

// A workspace with a folder, a file, links out of and into it, and a sibling
// folder whose name begins with the workspace's name.
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.mkdir("ws");
    // ws2 shares the beginning of root's text, so refusing ws2/a.md shows containment is judged by
    // whole path components rather than by string prefix.
    tmp.mkdir("ws2");
    tmp.write("outside/secret.md", "s");
    tmp.write("ws/notes/a.md", "a");
    tmp.write("ws/b.txt", "b");
    tmp.symlink(tmp / "outside", "ws/out-link");
    tmp.symlink(tmp / "ws/notes", "in-link");
    tmp.symlink(tmp / "ws/b.txt", "ws/x.md");
    tmp.symlink(tmp / "outside/secret.md", "ws/leak.md");
    tmp.symlink(tmp / "outside/missing.md", "ws/dangling.md");
    // The target is relative to the link's folder, so ws/loop points at itself and every
    // resolution through it loops.
    tmp.symlink("loop", "ws/loop");
  }
  // Folds success and failure into one string, "ok:" plus the resolved path or the error's text,
  // so one EXPECT_EQ covers both outcomes.
  std::string text_of(const Checked& r) { return r ? "ok:" + *r : r.error().text(); }
  std::string outside_text(const std::string& path) {
    return "Access denied: path '" + path + "' is outside workspace '" + root + "'";
  }

  test::TempDir tmp;
  std::string root;
};

TEST_F(PathChecks, TraversalPatternsAreRefusedBeforeAnythingElse) {
  // Each pattern holds ".." beside a separator that is literal, a backslash or percent-encoded, or
  // an encoded pair of dots; the message repeats p exactly as given.
  for (std::string p : {"notes/../x.md", "..", "a\\..\\b.md", "..\\x", "x..%2Fy", "a%2E%2Eb", "..%5C", "/ws/..%2f"}) {
    SCOPED_TRACE(p);
    // Even with a missing workspace the pattern decides.
    auto r = validate_path_within_workspace(p, tmp / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ValidationError::Kind::InvalidPattern);
    EXPECT_EQ(r.error().text(), "Invalid path pattern '" + p + "': Path contains directory traversal patterns");
  }
  // Dots that only form part of a name are not traversal: these may still fail later, but never
  // with InvalidPattern.
  for (std::string p : {"notes/...md", "..md"}) {
    SCOPED_TRACE(p);
    auto r = validate_path_within_workspace(root + "/" + p, root);
    EXPECT_TRUE(r || r.error().kind != ValidationError::Kind::InvalidPattern);
  }
}

// The outcome depends on where the path really leads once links are followed. in-link sits outside
// the root yet lands in notes, so it succeeds with the real path. out-link sits inside the root
// yet leads out, so it is refused. A path that does not exist yet is accepted when its parent
// resolves inside the root, and doubled or trailing slashes are dropped from the result.
TEST_F(PathChecks, ResolvesAndConfinesPaths) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {root, "ok:" + root},
      {root + "/notes/a.md", "ok:" + root + "/notes/a.md"},
      {root + "/notes/new.md", "ok:" + root + "/notes/new.md"},
      {root + "//notes/./a.md", "ok:" + root + "/notes/a.md"},
      {tmp / "in-link/a.md", "ok:" + root + "/notes/a.md"},
      {tmp / "in-link/new.md", "ok:" + root + "/notes/new.md"},
      {root + "/notes/", "ok:" + root + "/notes"},
      {tmp / "ws2/a.md", "Access denied: path '" + tmp / "ws2/a.md" + "' is outside workspace '" + root + "'"},
      {root + "/out-link/secret.md",
       "Access denied: path '" + root + "/out-link/secret.md' is outside workspace '" + root + "'"},
      {root + "/out-link/new.md",
       "Access denied: path '" + root + "/out-link/new.md' is outside workspace '" + root + "'"},
      {root + "/missing/new.md", "Invalid path '" + root + "/missing/new.md': Parent directory does not exist"},
      // A parent that cannot be reached is missing, whatever stops the way.
      {root + "/b.txt/sub/new.md", "Invalid path '" + root + "/b.txt/sub/new.md': Parent directory does not exist"},
      {root + "/dangling.md/new.md", "Invalid path '" + root + "/dangling.md/new.md': Parent directory does not exist"},
      {root + "/loop/new.md", "Invalid path '" + root + "/loop/new.md': Parent directory does not exist"},
      {"", "Invalid path '': Path has no parent directory"},
      {"/", "Access denied: path '/' is outside workspace '" + root + "'"},
      {"new.md", "Invalid path 'new.md': Parent directory does not exist"},
      // A file as the parent passes here; the command's own effect fails on it.
      {root + "/b.txt/new.md", "ok:" + root + "/b.txt/new.md"},
      // What a path names decides, however it is spelt: a trailing "/", "//" or
      // "." after a file or a link does not get past the link.
      {root + "/leak.md", outside_text(root + "/leak.md")},
      {root + "/leak.md/", outside_text(root + "/leak.md/")},
      {root + "/leak.md//", outside_text(root + "/leak.md//")},
      {root + "/leak.md/.", outside_text(root + "/leak.md/.")},
      {root + "/leak.md/./", outside_text(root + "/leak.md/./")},
      {root + "/leak.md/..", "Invalid path pattern '" + root + "/leak.md/..': Path contains directory traversal patterns"},
      {root + "/out-link/", outside_text(root + "/out-link/")},
      {root + "/out-link/.", outside_text(root + "/out-link/.")},
      {root + "/x.md/", "ok:" + root + "/b.txt"},
      {root + "/notes/a.md/.", "ok:" + root + "/notes/a.md"},
      // A dangling link is the link itself, in every spelling: nothing writes through one.
      {root + "/dangling.md", "ok:" + root + "/dangling.md"},
      {root + "/dangling.md/", "ok:" + root + "/dangling.md"},
      {root + "/loop/", "Invalid path '" + root + "/loop/': Cannot resolve path: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Error texts repeat the path as given, as the leak.md spellings show, while successes give
    // the resolved path.
    EXPECT_EQ(text_of(validate_path_within_workspace(c.path, root)), c.expected);
  }
}

// Root errors quote the root as passed, here tmp/gone and the file path, not a resolved form.
TEST_F(PathChecks, TheRootIsCheckedAndNamedAsGiven) {
  const std::string file_root = tmp / "ws/b.txt";
  EXPECT_EQ(text_of(validate_path_within_workspace(root, tmp / "gone")),
            "Invalid workspace root '" + tmp / "gone" + "': Workspace directory does not exist");
  EXPECT_EQ(text_of(validate_path_within_workspace(root, file_root)),
            "Invalid workspace root '" + file_root + "': Workspace path is not a directory");
  // A root given through a link or with a trailing "/" is compared canonically.
  EXPECT_EQ(text_of(validate_path_within_workspace(root + "/notes/a.md", root + "/")), "ok:" + root + "/notes/a.md");
  const std::string root_link = tmp.symlink(root, "root-link");
  // Both path and root go through root-link, yet the result is the real path under ws, so the link
  // is resolved on both sides before comparing.
  EXPECT_EQ(text_of(validate_path_within_workspace(root_link + "/notes/a.md", root_link)), "ok:" + root + "/notes/a.md");
}

TEST_F(PathChecks, RelativePathsResolveAgainstTheCurrentFolder) {
  // The current folder is process-wide, so the old one is saved here and restored at the end for
  // later tests.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  EXPECT_EQ(text_of(validate_path_within_workspace("notes/a.md", root)), "ok:" + root + "/notes/a.md");
  EXPECT_EQ(text_of(validate_path_within_workspace("notes/new.md", root)), "ok:" + root + "/notes/new.md");
  // A bare name with no folder part reports a missing parent even while the current folder is the
  // root, as in the table above.
  EXPECT_EQ(text_of(validate_path_within_workspace("new.md", root)),
            "Invalid path 'new.md': Parent directory does not exist");
  ASSERT_EQ(::chdir(old), 0);
}

// The extension is read from the resolved target, so the link x.md is judged as b.txt. The
// comparison ignores case: Notes.MD passes with "md", and a.txt passes with "MD" and "TXT". A
// leading-dot name such as .md counts as having no extension, a trailing dot gives an empty one,
// and an empty allowed list accepts any name. The allowed list is quoted in the message with inner
// quotes escaped.
TEST_F(PathChecks, FileExtensionsAreTakenFromTheResolvedPath) {
  const std::vector<std::string> md{"md"};
  struct Case {
    std::string path, expected;
  } cases[] = {
      {root + "/Notes.MD", "ok:" + root + "/Notes.MD"},
      {root + "/notes.txt",
       "Invalid path pattern '" + root + "/notes.txt': File extension 'txt' not allowed. Allowed: [\"md\"]"},
      {root + "/README", "Invalid path pattern '" + root + "/README': File must have one of these extensions: [\"md\"]"},
      {root + "/.md", "Invalid path pattern '" + root + "/.md': File must have one of these extensions: [\"md\"]"},
      {root + "/a.", "Invalid path pattern '" + root + "/a.': File extension '' not allowed. Allowed: [\"md\"]"},
      // The link x.md resolves to b.txt.
      {root + "/x.md", "Invalid path pattern '" + root + "/x.md': File extension 'txt' not allowed. Allowed: [\"md\"]"},
      {root + "/x.md/", "Invalid path pattern '" + root + "/x.md/': File extension 'txt' not allowed. Allowed: [\"md\"]"},
      {root + "/leak.md/.", outside_text(root + "/leak.md/.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(text_of(validate_file_path(c.path, root, md)), c.expected);
  }
  EXPECT_EQ(text_of(validate_file_path(root + "/README", root, {})), "ok:" + root + "/README");
  EXPECT_EQ(text_of(validate_file_path(root + "/a.txt", root, {"MD", "TXT"})), "ok:" + root + "/a.txt");
  EXPECT_EQ(text_of(validate_file_path(root + "/a.c", root, {"md", "t\"x"})),
            "Invalid path pattern '" + root + "/a.c': File extension 'c' not allowed. Allowed: [\"md\", \"t\\\"x\"]");
}

// With MustExist::Yes a file and a missing path get the same message; with No a missing folder
// passes as a new path.
TEST_F(PathChecks, DirectoriesMustExistWhenAsked) {
  EXPECT_EQ(text_of(validate_directory_path(root + "/notes", root, MustExist::Yes)), "ok:" + root + "/notes");
  EXPECT_EQ(text_of(validate_directory_path(root + "/b.txt", root, MustExist::Yes)),
            "Invalid path '" + root + "/b.txt': Path is not a directory or does not exist");
  EXPECT_EQ(text_of(validate_directory_path(root + "/new", root, MustExist::Yes)),
            "Invalid path '" + root + "/new': Path is not a directory or does not exist");
  EXPECT_EQ(text_of(validate_directory_path(root + "/new", root, MustExist::No)), "ok:" + root + "/new");
}

// Builds long inputs for the length cases; piece may be several bytes, so the output length is
// times multiplied by its size.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Control characters such as tab become "_" rather than being trimmed, so "\tx\t" keeps two
// underscores, while spaces and Unicode white space come off the ends, then dots. A name left
// empty becomes "unnamed", as "..." and long runs of blanks and dots do. The result is capped at
// 200 bytes without splitting a character: 199 "a" plus the two-byte é would be 201, so é is
// dropped whole.
TEST(SanitizeFilename, MakesOneSafeName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  ..report.. ", "report"},
      {"a/b:c?.md", "a_b_c_.md"},
      {"", "unnamed"},
      {"...", "unnamed"},
      {"\tx\t", "_x_"},
      {". x", " x"},
      {"<>|*\"\\", "______"},
      {std::string("a\0b", 3), "a_b"},
      {"\xC2\x85x", "_x"},                         // U+0085 is a control character
      {"\xE2\x80\x83name\xE3\x80\x80", "name"},    // Unicode white space is trimmed
      {"Caf\xC3\xA9 Notes.MD", "Caf\xC3\xA9 Notes.MD"},
      {std::string(250, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + "\xC3\xA9", std::string(199, 'a')},
      // Dots come off only once the blanks are gone, so uncovered blanks stay.
      {" . . ", " "},
      {"a .", "a "},
      {". x .", " x "},
      {" .\t. ", "_"},
      // Invalid bytes are U+FFFD; replacements are one byte; the cut counts what is kept.
      {"\xFF\xFEok", "\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {repeat("\xFF", 100), repeat("\xEF\xBF\xBD", 66)},
      {repeat("\xC2\x85", 300), std::string(200, '_')},
      {"  " + repeat("\xC3\xA9", 300) + " ..", repeat("\xC3\xA9", 100)},
      {std::string(300, 'a') + std::string(1000, '.'), std::string(200, 'a')},
      {std::string(1000, ' ') + std::string(1000, '.'), "unnamed"},
  };
  // Invalid bytes grow to the three-byte U+FFFD, so 100 of them give 66 replacements, 198 bytes,
  // since a 67th would reach 201; each two-byte U+0085 shrinks to one "_", so 300 of them yield
  // 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_filename(c.in), c.out);
  }
}

}  // namespace
}  // namespace app_lib::utils
