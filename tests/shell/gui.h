#pragma once

// Runs a real application window on the fixture site: the event loop on the
// test's main thread, the test's script on a driver thread that talks to the
// page. The window is closed when the script returns.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "state/app_state.h"

namespace fixture {
const shell::EmbeddedAssets& site_assets();
}

namespace gui {

struct Options {
  std::shared_ptr<app_lib::AppState> state = std::make_shared<app_lib::AppState>();
  shell::CommandHandler command;  // default: the host's own handler
  const shell::EmbeddedAssets* assets = &fixture::site_assets();
};

class Page {
 public:
  Page(shell::App& app) : app(app), handle(app.handle()) {}
  // Runs `body` as an async function in the page: its JSON result or the error.
  app_lib::Result<nlohmann::json> js(const std::string& body, int timeout_ms = 15000);
  // Waits until `expression` is truthy in the page.
  bool wait_for(const std::string& expression, int timeout_ms = 20000);
  // Runs `fn` on the main thread and waits for it.
  bool on_main(std::function<void()> fn) { return handle->run_on_main_thread(std::move(fn)); }

  shell::App& app;
  std::shared_ptr<shell::Handle> handle;
};

// The exit code of the loop.
int run_app(Options options, const std::function<void(Page&)>& script);

// Waits until `condition` holds, checking it every few milliseconds.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000);

// The per-user data and cache folders of this test process.
const std::string& data_home();

}  // namespace gui
