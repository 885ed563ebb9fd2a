#include "lib/window_events.h"

#include "state/app_state.h"
#include "utils/log.h"

namespace app_lib {

void handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  log::info("app_lib", "🔒 Window close requested, cleaning up...");
  auto state = window.state().get<AppState>();
  if (!state) return;  // registered before the loop starts; absent only in a mis-built shell
  auto cleared = state->clear_all_watchers();
  if (cleared)
    log::info("app_lib", "🧹 Cleaned up {} file watchers", *cleared);
  else
    log::error("app_lib", "❌ Failed to clean up watchers: {}", cleared.error());
}

}  // namespace app_lib
