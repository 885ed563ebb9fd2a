// Started by the standard-streams test with descriptors 0, 1 and 2 closed: it
// makes the start-up call, then saves and loads the workspace configuration
// from several threads at once, as the page's set-up does, with each of those
// commands writing its line to standard output. Exits 0 when every command
// succeeded.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/standard_streams.h"
#include "support/invoke.h"

int main() {
  app_lib::ensure_standard_streams();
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
