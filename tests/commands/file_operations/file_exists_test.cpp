/*
 * Checks the file_exists command through the dispatcher: with no workspace configured it fails,
 * and with one it answers true only for an existing path inside the workspace. It also checks that
 * the command logs a warning for each path it treats as outside. One LogCapture spans the whole
 * loop, and each warning names its own path, so each case checks only its own message.
 */
#include <gtest/gtest.h>

#include "support/invoke.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test::invoke;
using Level = app_lib::log::Level;

TEST(FileExists, NeedsAWorkspace) {
  test::Harness h;
  EXPECT_EQ(invoke(h.context(), "file_exists", {{"path", "/tmp"}}),
            test::err("No workspace configured"));
}

TEST(FileExists, AnswersInsideAndRefusesOutsideWithAWarning) {
  test::TempDir tmp;
  const std::string root = tmp.mkdir("ws");
  tmp.write("ws/a.md", "a");
  tmp.write("other/b.md", "b");
  tmp.symlink(tmp / "other", "ws/out");
  test::Harness h;
  ASSERT_TRUE(h.state->set_workspace_path(root));
  test::LogCapture log;
  // A missing file directly under the root answers false with no warning, but a path whose folders
  // are missing too is warned about, like the paths that leave the workspace.
  struct Case {
    std::string path;
    bool exists, warned;
  } cases[] = {
      {root + "/a.md", true, false},       {root, true, false},
      {root + "/missing.md", false, false}, {root + "/../other/b.md", false, true},
      {tmp / "other/b.md", false, true},    {root + "/out/b.md", false, true},
      {root + "/no/such/x.md", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(invoke(h.context(), "file_exists", {{"path", c.path}}), test::ok(c.exists ? "true" : "false"));
    EXPECT_EQ(log.has(Level::Warn, "app_lib::commands::file_operations",
                      "⚠️ file_exists called with path outside workspace: " + c.path),
              c.warned);
  }
}

}  // namespace
