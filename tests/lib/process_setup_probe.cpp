// Started by the process set-up test. It makes the start-up call, then either
//  - (no arguments) saves and loads the workspace configuration from several
//    threads at once, as the page's set-up does, with each of those commands
//    writing its line to standard output; exits 0 when every command succeeded;
//  - (save WORKSPACE FILE BYTES) saves BYTES bytes to FILE in WORKSPACE through
//    the dispatcher and writes the answer, "ok" or the error, to standard
//    output; exits 0 once it has.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/process_setup.h"
#include "support/invoke.h"

namespace {

int save_and_answer(const std::string& workspace, const std::string& file, size_t bytes) {
  test::Harness harness;
  if (!harness.state->set_workspace_path(workspace)) return 2;
  const auto answer = test::invoke(harness.context(), "save_document_to_file",
                                   {{"filePath", file}, {"content", std::string(bytes, 'x')}});
  const std::string text = answer ? "ok" : answer.error();
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 3;
}

int save_and_load_config_from_threads() {
  test::Harness harness;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const nlohmann::json config = {{"workspace_path", "/ws/" + std::to_string(t) + "/" + std::to_string(i)},
                                       {"recent_files", nlohmann::json::array()},
                                       {"last_opened", nullptr},
                                       {"created_at", "2024-01-01T00:00:00.000Z"},
                                       {"updated_at", "2024-01-02T00:00:00.000Z"}};
        if (!test::invoke(harness.context(), "save_workspace_config_v2", {{"config", config}})) ++failures;
        if (!test::invoke(harness.context(), "load_workspace_config_v2")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Dispositions are inherited: only the start-up call may ignore the signal.
  std::signal(SIGXFSZ, SIG_DFL);
  app_lib::prepare_process();
  if (argc == 5 && std::string_view(argv[1]) == "save")
    return save_and_answer(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  return argc == 1 ? save_and_load_config_from_threads() : 64;
}
