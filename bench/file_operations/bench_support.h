#pragma once

// What the file_operations benchmarks share: a temporary folder, a command
// run straight from the host's command table (arguments parsed, answer
// serialized, no worker-thread hop), and the shared ratio reporter.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/dispatch.h"
#include "support/ratio_reporter.h"

namespace bench {

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

inline void remove_tree(const std::string& path) {
  ::nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : -1; },
      64, FTW_DEPTH | FTW_PHYS);
}

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = "/tmp/inkvale-bench-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    char* real = ::realpath(pattern.c_str(), nullptr);
    path = real;
    ::free(real);
  }
  ~TempFolder() { remove_tree(path); }
};

// One host command with a workspace configured at `root`.
class CommandRunner {
 public:
  CommandRunner(std::string_view name, const std::string& root) : state_(std::make_shared<app_lib::AppState>()) {
    check(state_->set_workspace_path(root).has_value(), "workspace");
    for (const auto& c : app_lib::command_table())
      if (c.name == name) command_ = &c;
    check(command_ != nullptr, std::string(name));
  }
  // `arguments` is the JSON text the page would send.
  std::string run(const std::string& arguments) const {
    auto answer = command_->run(app_lib::JsonBody{arguments}, {state_, nullptr});
    check(answer.has_value(), answer ? "" : answer.error());
    return std::move(*answer);
  }

 private:
  std::shared_ptr<app_lib::AppState> state_;
  const app_lib::Command* command_ = nullptr;
};

}  // namespace bench
