/*
 * Tests the workspace config commands through invoke on a harness with a temporary home folder.
 * Version-1 and version-2 records are saved to and loaded from two separate files in the home's
 * config folder, and is_workspace_configured only checks whether something exists at the version-2
 * path. Saves write indented JSON and loads answer compact JSON. Broken files and bad arguments
 * fail with the reader's message and change nothing on disk. A missing home, a file in place of
 * the folder, and folders in place of the files each surface their own error. The last tests check
 * that a save replaces the file whole, keeps its permissions and never writes through a symlink.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "commands/file_operations/file_operations.h"
#include "commands/workspace/workspace.h"
#include "home.h"
#include "support/invoke.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test::captured_stdout;
using test::folder_entries;
using test::err;
using test::invoke;
using test::ok;
using json = nlohmann::json;
using Level = app_lib::log::Level;
// The log target under which the version-1 commands write their info lines.
constexpr const char* kFileOps = "app_lib::commands::file_operations";

// v1 builds the two required version-1 fields. v2 adds last_opened and the two timestamps that the
// version-2 reader requires.
json v1(std::string path) { return {{"workspace_path", path}, {"recent_files", json::array()}}; }
json v2(std::string path) {
  return {{"workspace_path", path},
          {"recent_files", json::array()},
          {"last_opened", nullptr},
          {"created_at", "2024-01-01T00:00:00.000Z"},
          {"updated_at", "2024-01-02T00:00:00.000Z"}};
}

TEST(WorkspaceConfig, FirstLoadsOnAnEmptyHome) {
  test::TempHome home;
  test::Harness h;
  // With no file, the version-1 load answers null rather than an error, and it creates no folder.
  EXPECT_EQ(invoke(h.context(), "load_workspace_config"), ok("null"));
  EXPECT_FALSE(test::path_exists_no_follow(home.home() + "/Library"));

  // is_workspace_configured creates the config folder but leaves it empty (AFileInPlaceOfTheFolder
  // shows it tries), so the tree is removed afterwards to start the next check from a bare home.
  EXPECT_EQ(invoke(h.context(), "is_workspace_configured"), ok("false"));
  EXPECT_TRUE(folder_entries(home.config_folder()).empty());

  test::remove_tree(home.home() + "/Library");
  // Unlike version 1, the version-2 load treats a missing file as an error.
  EXPECT_EQ(invoke(h.context(), "load_workspace_config_v2"), err("No workspace config found"));
  EXPECT_TRUE(folder_entries(home.config_folder()).empty());
}

TEST(WorkspaceConfig, TheTwoVersionsKeepToTheirOwnFiles) {
  test::TempHome home;
  test::Harness h;
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/one")}}), ok("null"));
  // A version-1 file alone does not make the workspace configured.
  EXPECT_EQ(invoke(h.context(), "is_workspace_configured"), ok("false"));
  EXPECT_EQ(invoke(h.context(), "load_workspace_config_v2"), err("No workspace config found"));

  // The v1 file is removed so the final listing shows only what the version-2 save wrote.
  std::filesystem::remove(home.v1_file());
  ASSERT_EQ(invoke(h.context(), "save_workspace_config_v2", {{"config", v2("/two")}}), ok("null"));
  EXPECT_EQ(invoke(h.context(), "is_workspace_configured"), ok("true"));
  // load_workspace_config stays null because the version-2 save did not create the version-1 file.
  EXPECT_EQ(invoke(h.context(), "load_workspace_config"), ok("null"));
  EXPECT_EQ(folder_entries(home.config_folder()), std::vector<std::string>{"workspace-config.json"});
}

TEST(WorkspaceConfig, SavesTheLayoutByteForByteAndLoadsItCompact) {
  test::TempHome home;
  test::Harness h;
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/Users/zoë/Inkvale")}}), ok("null"));
  // The saved file uses two-space indentation and has no trailing newline. It also gains
  // last_opened as null, even though the argument left that key out.
  EXPECT_EQ(test::read_file(home.v1_file()),
            "{\n  \"workspace_path\": \"/Users/zoë/Inkvale\",\n  \"recent_files\": [],\n  \"last_opened\": null\n}");
  // The load answer is compact JSON with the same key order as the file.
  EXPECT_EQ(invoke(h.context(), "load_workspace_config"),
            ok(R"({"workspace_path":"/Users/zoë/Inkvale","recent_files":[],"last_opened":null})"));

  // The path holds a quote and a tab, to check escaping in both the indented file and the compact
  // answer.
  json config = v2("/w/\"x\"\t");
  config["recent_files"] = {"/w/a.md", "/w/b.md"};
  config["last_opened"] = "/w/b.md";
  ASSERT_EQ(invoke(h.context(), "save_workspace_config_v2", {{"config", config}}), ok("null"));
  EXPECT_EQ(test::read_file(home.v2_file()),
            "{\n"
            "  \"workspace_path\": \"/w/\\\"x\\\"\\t\",\n"
            "  \"recent_files\": [\n"
            "    \"/w/a.md\",\n"
            "    \"/w/b.md\"\n"
            "  ],\n"
            "  \"last_opened\": \"/w/b.md\",\n"
            "  \"created_at\": \"2024-01-01T00:00:00.000Z\",\n"
            "  \"updated_at\": \"2024-01-02T00:00:00.000Z\"\n"
            "}");
  EXPECT_EQ(invoke(h.context(), "load_workspace_config_v2"),
            ok(R"({"workspace_path":"/w/\"x\"\t","recent_files":["/w/a.md","/w/b.md"],"last_opened":"/w/b.md",)"
               R"("created_at":"2024-01-01T00:00:00.000Z","updated_at":"2024-01-02T00:00:00.000Z"})"));
}

TEST(WorkspaceConfig, ExtraKeysLoadWithoutThemAndTheNextSaveDropsThem) {
  test::TempHome home;
  test::Harness h;
  // Unknown keys, whether nested or not, are dropped on load, and a missing last_opened becomes
  // null. Saving the loaded value therefore writes only the three version-1 keys.
  home.tmp().write("home/Library/Application Support/inkvale/workspace.json",
                   R"({"theme":{"dark":true},"workspace_path":"/w","recent_files":["/w/a.md"],"pinned":[1]})");
  auto loaded = invoke(h.context(), "load_workspace_config");
  ASSERT_EQ(loaded, ok(R"({"workspace_path":"/w","recent_files":["/w/a.md"],"last_opened":null})"));
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", json::parse(*loaded)}}), ok("null"));
  EXPECT_EQ(test::read_file(home.v1_file()),
            "{\n  \"workspace_path\": \"/w\",\n  \"recent_files\": [\n    \"/w/a.md\"\n  ],\n  \"last_opened\": null\n}");
}

TEST(WorkspaceConfig, BrokenFilesFailToLoadWithTheReadersMessage) {
  test::TempHome home;
  test::Harness h;
  // Each content is written to both config files at once. An empty v1_answer marks content that
  // version 1 accepts, as with the object that lacks created_at.
  const struct {
    std::string content;
    std::string v1_answer, v2_answer;
  } cases[] = {
      {"", "Failed to parse config: EOF while parsing a value at line 1 column 0",
       "Failed to parse config: EOF while parsing a value at line 1 column 0"},
      {R"({"workspace_path":"/w","recent_files":[]})", "",
       "Failed to parse config: missing field `created_at` at line 1 column 41"},
      {R"(["/w",[]])", "Failed to parse config: invalid length 2, expected struct WorkspaceConfig with 3 elements at line 1 column 9",
       "Failed to parse config: invalid length 2, expected struct WorkspaceConfig with 5 elements at line 1 column 9"},
      {"\"/w\"", "Failed to parse config: invalid type: string \"/w\", expected struct WorkspaceConfig at line 1 column 4",
       "Failed to parse config: invalid type: string \"/w\", expected struct WorkspaceConfig at line 1 column 4"},
      {"not json\xff", "Failed to read config: stream did not contain valid UTF-8",
       "Failed to read config: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    home.tmp().write("home/Library/Application Support/inkvale/workspace.json", c.content);
    home.tmp().write("home/Library/Application Support/inkvale/workspace-config.json", c.content);
    auto one = invoke(h.context(), "load_workspace_config");
    if (c.v1_answer.empty())
      EXPECT_TRUE(one);
    else
      EXPECT_EQ(one, err(c.v1_answer));
    // The failed loads leave the files as they are, so the next case overwrites them cleanly.
    EXPECT_EQ(invoke(h.context(), "load_workspace_config_v2"), err(c.v2_answer));
    // The file is there, whatever it holds.
    EXPECT_EQ(invoke(h.context(), "is_workspace_configured"), ok("true"));
  }
}

TEST(WorkspaceConfig, BadConfigArgumentsChangeNothing) {
  test::TempHome home;
  test::Harness h;
  // no_created lacks created_at, which version 2 requires; a v1 argument fails for the same
  // reason.
  json no_created = v2("/w");
  no_created.erase("created_at");
  // Each case fails while decoding the argument. The message names the argument and the command
  // before the reader's text and gives no position, because the value arrived already parsed.
  const struct {
    std::string command;
    json args;
    std::string answer;
  } cases[] = {
      {"save_workspace_config", json::object(),
       "invalid args `config` for command `save_workspace_config`: command save_workspace_config missing required key config"},
      {"save_workspace_config", {{"config", nullptr}},
       "invalid args `config` for command `save_workspace_config`: invalid type: null, expected struct WorkspaceConfig"},
      {"save_workspace_config", {{"config", json::array({"/w", json::array()})}},
       "invalid args `config` for command `save_workspace_config`: invalid length 2, expected struct WorkspaceConfig "
       "with 3 elements"},
      {"save_workspace_config", {{"config", {{"workspace_path", 5}, {"recent_files", json::array()}}}},
       "invalid args `config` for command `save_workspace_config`: invalid type: integer `5`, expected a string"},
      {"save_workspace_config_v2", {{"config", no_created}},
       "invalid args `config` for command `save_workspace_config_v2`: missing field `created_at`"},
      {"save_workspace_config_v2", {{"config", v1("/w")}},
       "invalid args `config` for command `save_workspace_config_v2`: missing field `created_at`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(invoke(h.context(), c.command, c.args), err(c.answer));
  }
  // None of the refused saves created even the Library folder.
  EXPECT_FALSE(test::path_exists_no_follow(home.home() + "/Library"));
}

TEST(WorkspaceConfig, ArrayArgumentsSaveLikeObjects) {
  test::TempHome home;
  test::Harness h;
  // An array argument fills the fields by position: workspace path, recent files, last opened.
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", json::array({"/w", {"/w/a.md"}, "/w/a.md"})}}),
            ok("null"));
  EXPECT_EQ(invoke(h.context(), "load_workspace_config"),
            ok(R"({"workspace_path":"/w","recent_files":["/w/a.md"],"last_opened":"/w/a.md"})"));
}

TEST(WorkspaceConfig, WritesItsLogAndStandardOutputLines) {
  test::TempHome home;
  test::Harness h;
  test::LogCapture log;
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/w")}}), ok("null"));
  ASSERT_TRUE(invoke(h.context(), "load_workspace_config"));
  const std::string quoted = "\"" + home.v1_file() + "\"";
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "⚙️ Saved workspace config to " + quoted));
  EXPECT_TRUE(log.has(Level::Info, kFileOps, "⚙️ Loaded workspace config from " + quoted));

  // The version-2 commands print to standard output instead of logging. is_workspace_configured
  // prints nothing, so the log keeps only the two version-1 lines.
  const std::string out = captured_stdout([&] {
    ASSERT_EQ(invoke(h.context(), "save_workspace_config_v2", {{"config", v2("/my ws")}}), ok("null"));
    ASSERT_TRUE(invoke(h.context(), "load_workspace_config_v2"));
    ASSERT_TRUE(invoke(h.context(), "is_workspace_configured"));
  });
  EXPECT_EQ(out, "💾 Workspace config saved to: " + home.v2_file() + "\n📂 Workspace config loaded: /my ws\n");
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(WorkspaceConfig, FailsWithoutAHomeFolder) {
  test::TempHome home;
  // With the home set empty, each of the five commands fails with the same message.
  test::TempHome::set("");
  test::Harness h;
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"save_workspace_config", {{"config", v1("/w")}}},
           {"load_workspace_config", {}},
           {"save_workspace_config_v2", {{"config", v2("/w")}}},
           {"load_workspace_config_v2", {}},
           {"is_workspace_configured", {}},
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke(h.context(), command, args), err("Failed to get config directory"));
  }
}

TEST(WorkspaceConfig, AFileInPlaceOfTheFolder) {
  test::TempHome home;
  test::Harness h;
  // A plain file sits where the config folder belongs. Every command that needs the folder fails
  // with error 17 while creating it. The version-1 load creates nothing, so it still answers null.
  // The file is left intact.
  home.tmp().write("home/Library/Application Support/inkvale", "not a folder");
  const std::string failure = "Failed to create config directory: File exists (os error 17)";
  EXPECT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/w")}}), err(failure));
  EXPECT_EQ(invoke(h.context(), "save_workspace_config_v2", {{"config", v2("/w")}}), err(failure));
  EXPECT_EQ(invoke(h.context(), "load_workspace_config_v2"), err(failure));
  EXPECT_EQ(invoke(h.context(), "is_workspace_configured"), err(failure));
  EXPECT_EQ(invoke(h.context(), "load_workspace_config"), ok("null"));
  EXPECT_EQ(test::read_file(home.config_folder()), "not a folder");
}

TEST(WorkspaceConfig, AFolderInPlaceOfTheFile) {
  test::TempHome home;
  test::Harness h;
  // With folders at both config paths, the configured check sees something there and answers true,
  // while every read and save fails with error 21. The listing shows no temporary file left
  // behind.
  std::filesystem::create_directories(home.v2_file());
  std::filesystem::create_directories(home.v1_file());
  EXPECT_EQ(invoke(h.context(), "is_workspace_configured"), ok("true"));
  EXPECT_EQ(invoke(h.context(), "load_workspace_config_v2"), err("Failed to read config: Is a directory (os error 21)"));
  EXPECT_EQ(invoke(h.context(), "load_workspace_config"), err("Failed to read config: Is a directory (os error 21)"));
  EXPECT_EQ(invoke(h.context(), "save_workspace_config_v2", {{"config", v2("/w")}}),
            err("Failed to save config: Is a directory (os error 21)"));
  EXPECT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/w")}}),
            err("Failed to save config: Is a directory (os error 21)"));
  EXPECT_EQ(folder_entries(home.config_folder()), (std::vector<std::string>{"workspace-config.json", "workspace.json"}));
}

// A save goes to a temporary file that is renamed over the old one: a reader
// sees one whole record or the other, and a failed write keeps the old file.
TEST(WorkspaceConfig, SavesReplaceTheFileWhole) {
  test::TempHome home;
  test::Harness h;
  namespace fo = app_lib::commands::file_operations;
  namespace ws = app_lib::commands::workspace;
  // b's 4000-byte path makes its record far longer than a's, so a read that caught a partial write
  // would match neither record.
  const ws::WorkspaceConfig a{"/a", {}, std::nullopt, "c", "u"};
  const ws::WorkspaceConfig b{"/b/" + std::string(4000, 'b'), {"/b/1.md", "/b/2.md"}, "/b/1.md", "c2", "u2"};
  ASSERT_TRUE(ws::save_workspace_config_v2(a));

  std::atomic<bool> done{false}, torn{false};
  std::atomic<int> loads{0};
  std::string failure;  // written by the reader before it sets `torn`
  captured_stdout([&] {
    // The reader loads in a loop and stops at the first result that is an error or equals neither
    // a nor b.
    std::thread reader([&] {
      while (!done) {
        auto got = ws::load_workspace_config_v2();
        if (!got || (*got != a && *got != b)) {
          // Only the first 20 characters of a third record go into the message, since b's path
          // alone is over 4000 bytes.
          failure = got ? "a third record: " + got->workspace_path.substr(0, 20) : got.error();
          torn = true;
          return;
        }
        ++loads;
      }
    });
    bool saved = true;
    // Up to 200 saves alternate between them: even i saves b, odd i saves a. The loop stops early
    // on a failed save or once the reader has flagged a torn record.
    for (int i = 0; i < 200 && saved && !torn; ++i) saved = ws::save_workspace_config_v2(i % 2 ? a : b).has_value();
    // Let the reader look at the last record too, for ten seconds at most.
    const int seen = loads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!torn && loads < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The loop condition is only read between loads, so the reader finishes its current load
    // before join returns.
    done = true;
    reader.join();
    EXPECT_TRUE(saved);
  });
  EXPECT_FALSE(torn) << failure;
  EXPECT_GT(loads.load(), 0);

  // A write that fails part-way (the file-size limit here) leaves the old record.
  ASSERT_TRUE(fo::save_workspace_config({"/a", {}, std::nullopt}));
  const std::string before = test::read_file(home.v1_file());
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored, so going past the size limit makes the write fail with error 27 instead of
  // killing the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // 64 bytes is far below b's 4000-byte path, so the write cannot complete.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = fo::save_workspace_config({b.workspace_path, b.recent_files, b.last_opened});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to save config: File too large (os error 27)");
  EXPECT_EQ(test::read_file(home.v1_file()), before);
  // Only the two config files are listed, so the failed save's temporary file was removed.
  EXPECT_EQ(folder_entries(home.config_folder()), (std::vector<std::string>{"workspace-config.json", "workspace.json"}));
}

TEST(WorkspaceConfig, SavesKeepPermissionsAndReplaceALinkInsteadOfWritingThroughIt) {
  test::TempHome home;
  test::Harness h;
  std::filesystem::create_directories(home.config_folder());
  const std::string elsewhere = home.tmp().write("elsewhere.json", "keep me");
  // workspace.json is a symlink to a file outside the config folder.
  home.tmp().symlink(elsewhere, "home/Library/Application Support/inkvale/workspace.json");
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/w")}}), ok("null"));
  EXPECT_EQ(test::read_file(elsewhere), "keep me");
  struct stat st {};
  // lstat, unlike stat, would report a remaining link as a link rather than as its target.
  ASSERT_EQ(::lstat(home.v1_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // After chmod 0600, the next save must keep that mode on the replacement file.
  ASSERT_EQ(::chmod(home.v1_file().c_str(), 0600), 0);
  ASSERT_EQ(invoke(h.context(), "save_workspace_config", {{"config", v1("/x")}}), ok("null"));
  ASSERT_EQ(::stat(home.v1_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
