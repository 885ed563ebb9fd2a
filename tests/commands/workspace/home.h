#pragma once

// Points HOME at a fresh temporary folder for the life of the object, so the
// configuration and Documents folders of a test never touch the real home.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace test {

class TempHome {
 public:
  TempHome() : home_(tmp_.mkdir("home")) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    set(home_);
  }
  ~TempHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  static void set(const std::string& value) { ::setenv("HOME", value.c_str(), 1); }

  const TempDir& tmp() const { return tmp_; }
  const std::string& home() const { return home_; }
  std::string config_folder() const { return home_ + "/Library/Application Support/inkvale"; }
  std::string v1_file() const { return config_folder() + "/workspace.json"; }
  std::string v2_file() const { return config_folder() + "/workspace-config.json"; }

 private:
  TempDir tmp_;
  std::string home_;
  std::optional<std::string> saved_;
};

// Every name in a folder, hidden ones included, sorted.
inline std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Standard output written while `fn` runs.
template <class F>
std::string captured_stdout(F&& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace test
