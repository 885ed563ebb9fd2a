#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/invoke.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace test {

inline constexpr const char* kFileOps = "app_lib::commands::file_operations";

// A temporary folder holding the configured workspace "ws" and, beside it, an
// "outside" folder that no command may touch.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.mkdir("ws");
    outside = tmp.mkdir("outside");
    ASSERT_TRUE(harness.state->set_workspace_path(root));
  }

  app_lib::Answer call(const std::string& name, const nlohmann::json& args) {
    return invoke(harness.context(), name, args);
  }
  std::string ws(std::string_view relative) const { return tmp / ("ws/" + std::string(relative)); }

  static std::vector<std::string> names_in(const std::string& folder) { return test::names_in(folder); }

  TempDir tmp;
  std::string root, outside;
  Harness harness;
};

}  // namespace test
