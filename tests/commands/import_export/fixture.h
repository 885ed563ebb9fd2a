#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/invoke.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace test {

inline constexpr const char* kTarget = "app_lib::commands::import_export";

// A workspace "ws" and a folder "outside" it, side by side in one temporary folder.
struct ImportExportTest : ::testing::Test {
  TempDir tmp;
  std::string ws = tmp.mkdir("ws");
  std::string outside = tmp.mkdir("outside");
  Harness h;
  LogCapture log;

  void SetUp() override { ASSERT_TRUE(h.state->set_workspace_path(ws)); }

  app_lib::Answer call(const std::string& name, const std::string& key1, const std::string& value1,
                       const std::string& key2, const std::string& value2) {
    return invoke(h.context(), name, {{key1, value1}, {key2, value2}});
  }
  app_lib::Answer import_file(const std::string& source, const std::string& folder) {
    return call("import_markdown_file", "sourcePath", source, "destFolder", folder);
  }
  app_lib::Answer import_folder(const std::string& source, const std::string& folder) {
    return call("import_folder", "sourcePath", source, "destFolder", folder);
  }
  app_lib::Answer export_document(const std::string& document, const std::string& dest) {
    return call("export_document", "documentPath", document, "destPath", dest);
  }

  // Lines of this module (the state's own line about the workspace path left out).
  std::vector<LogLine> module_lines() const {
    std::vector<LogLine> out;
    for (auto& line : log.lines())
      if (line.target == kTarget) out.push_back(line);
    return out;
  }

  bool logged_info(const std::string& message) const {
    return log.has(app_lib::log::Level::Info, kTarget, message);
  }
};

// The answer of import_folder as a sorted list (the command does not sort).
inline std::vector<std::string> sorted_paths(const app_lib::Answer& answer) {
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!answer) return {};
  auto list = nlohmann::json::parse(*answer).get<std::vector<std::string>>();
  std::sort(list.begin(), list.end());
  return list;
}

inline std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A real folder, not a link to one.
inline bool fs_is_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace test
