#pragma once

#include <stdexcept>

#include "state/app_state.h"

namespace app_lib {

// Poisons AppState's locks the way a task that fails while holding them would.
struct AppStateTestPeer {
  static void poison_workspace_path(AppState& s) {
    try {
      auto g = s.workspace_path_.lock();
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  }
  static void poison_watchers(AppState& s) {
    try {
      (void)s.with_watchers([](WatcherMap&) { throw std::runtime_error("task failed"); });
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace app_lib
