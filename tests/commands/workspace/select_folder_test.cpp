/*
 * Checks the select_workspace_folder command through the test harness: the host's folder picker is
 * primed with an answer, the command is invoked, and the answer, the stored workspace path and the
 * captured log lines are compared. A cancelled picker, a path that is not valid UTF-8 and a
 * poisoned lock on the workspace path are each covered.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/invoke.h"
#include "support/log_capture.h"
#include "support/poison.h"
#include "support/temp_dir.h"


namespace {

using test::err;
using test::invoke;
using test::ok;
using Level = app_lib::log::Level;

TEST(SelectWorkspaceFolder, StoresThePickedFolderAndLogsIt) {
  test::TempDir tmp;
  const std::string first = tmp.mkdir("first"), second = tmp.mkdir("second");
  test::Harness h;
  test::LogCapture log;
  // Before any folder is chosen, file_exists refuses with this error, so the later "true" shows
  // that the picked folder was stored.
  EXPECT_EQ(invoke(h.context(), "file_exists", {{"path", first}}), err("No workspace configured"));

  h.host->answer_picker(first);
  // The answer is the path as JSON text, so the expected value is the folder run through
  // nlohmann::json dump, which adds the quotes.
  EXPECT_EQ(invoke(h.context(), "select_workspace_folder"), ok(nlohmann::json(first).dump()));
  EXPECT_EQ(h.state->get_workspace_path(), first);
  EXPECT_EQ(invoke(h.context(), "file_exists", {{"path", first}}), ok("true"));
  // Order matters: the state logs the new path first, then the command logs the selection.
  EXPECT_EQ(log.lines(), (std::vector<test::LogLine>{
                             {Level::Info, "app_lib::state", "📂 Workspace path set to: " + first},
                             {Level::Info, "app_lib::commands::file_operations", "📂 Workspace selected: " + first},
                         }));

  h.host->answer_picker(second);
  EXPECT_EQ(invoke(h.context(), "select_workspace_folder"), ok(nlohmann::json(second).dump()));
  EXPECT_EQ(h.state->get_workspace_path(), second);
  // Each invocation opens the picker once with the same title, so two picks record two identical
  // titles.
  EXPECT_EQ(h.host->picker_titles(), (std::vector<std::string>{"Select Workspace Folder", "Select Workspace Folder"}));
}

TEST(SelectWorkspaceFolder, ACancelKeepsTheEarlierFolder) {
  test::Harness h;
  ASSERT_TRUE(h.state->set_workspace_path("/earlier"));
  test::LogCapture log;
  // nullopt plays a cancelled picker; the unused "anything" argument shows the command ignores its
  // arguments.
  h.host->answer_picker(std::nullopt);
  EXPECT_EQ(invoke(h.context(), "select_workspace_folder", {{"anything", 1}}), err("No folder selected"));
  EXPECT_EQ(h.state->get_workspace_path(), "/earlier");
  EXPECT_TRUE(log.lines().empty());
}

TEST(SelectWorkspaceFolder, AnswersTheChosenPathAsText) {
  test::Harness h;
  h.host->answer_picker(std::string("/tmp/caf\xff"));
  // Byte 0xff is not valid UTF-8 and comes back as U+FFFD (bytes EF BF BD), both in the answer and
  // in the stored path.
  EXPECT_EQ(invoke(h.context(), "select_workspace_folder"), ok("\"/tmp/caf\xef\xbf\xbd\""));
  EXPECT_EQ(h.state->get_workspace_path(), "/tmp/caf\xef\xbf\xbd");
}

TEST(SelectWorkspaceFolder, PassesOnAPoisonedLock) {
  test::Harness h;
  // With the lock poisoned the picked path cannot be stored; the error carries the lock's own
  // message and nothing is logged.
  app_lib::AppStateTestPeer::poison_workspace_path(*h.state);
  test::LogCapture log;
  h.host->answer_picker("/w");
  EXPECT_EQ(invoke(h.context(), "select_workspace_folder"),
            err("Failed to lock workspace path: poisoned lock: another task failed inside"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
