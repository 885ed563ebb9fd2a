/*
 * Drives a real application from a test. run_app builds the app from Options and runs its event
 * loop on the calling thread, while a driver thread runs the script against a Page. When the
 * script returns, the driver posts a close of the "main" window, or an exit if that window is
 * gone, so the loop can return. Page::js posts a call into the page through the app handle and
 * waits on a promise for its JSON answer, and wait_for repeats such calls until an expression
 * holds. Homes points the data and cache variables at a temporary folder during static
 * initialisation.
 */
#include "gui.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/context.h"
#include "lib/run.h"
#include "lib/window_events.h"
#include "shell/testing.h"
#include "support/temp_dir.h"

namespace gui {
namespace {

// The web view's storage goes to a folder of the test's own, set before GLib
// first reads the variables.
struct Homes {
  // Declared before data, so the folder exists when data is initialised from it; the member order
  // matters.
  test::TempDir dir;
  std::string data = dir.mkdir("data");
  Homes() {
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CACHE_HOME", dir.mkdir("cache").c_str(), 1);
  }
};
// A function-local static is built on first use, not in an unspecified order among other
// translation units' statics.
Homes& homes() {
  static Homes h;
  return h;
}
// Calls homes() during static initialisation, so both variables are set before main and before any
// test reaches GLib.
[[maybe_unused]] const bool kHomesSet = (homes(), true);

}  // namespace

const std::string& data_home() { return homes().data; }

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::mutex m;
  std::condition_variable never;
  std::unique_lock lock(m);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The condition variable is never notified, so this is a 10 ms sleep between checks. The
    // condition is always checked at least once, even with a timeout of 0.
    never.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

app_lib::Result<nlohmann::json> Page::js(const std::string& body, int timeout_ms) {
  auto promise = std::make_shared<std::promise<app_lib::Result<std::string>>>();
  auto future = promise->get_future();
  // The promise is shared so the completion callback can still set it after js has returned on a
  // timeout.
  const bool posted = handle->post([this, body, promise] {
    shell::testing::call_javascript(app, "main", body, [promise](app_lib::Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  // post fails once the loop has stopped; wait_for matches this exact text to stop retrying.
  if (!posted) return app_lib::fail("the application is not running");
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
    return app_lib::fail("the page did not answer in time");
  auto text = future.get();
  if (!text) return app_lib::fail(text.error());
  return nlohmann::json::parse(*text);
}

bool Page::wait_for(const std::string& expression, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each try polls inside the page for a while; a navigation in between only costs a retry.
  const std::string body = "const end = Date.now() + 500;\n"
                           "while (Date.now() < end) {\n"
                           "  try { if (" + expression + ") return true; } catch (e) {}\n"
                           "  await new Promise((r) => setTimeout(r, 10));\n"
                           "}\n"
                           "return false;";
  // Each try polls for about 0.5 s inside the page and gets 2 s to answer. Any other failure, such
  // as a timeout during a navigation, just retries until the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = js(body, 2000);
    if (r && *r == true) return true;
    if (!r && r.error() == "the application is not running") return false;
  }
  return false;
}

int run_app(Options options, const std::function<void(Page&)>& script) {
  shell::Builder builder;
  builder.manage(options.state);
  builder.setup(app_lib::handle_setup)
      .on_window_event(app_lib::handle_window_event)
      .invoke_handler(options.command ? options.command : app_lib::invoke_command);
  auto context = app_lib::make_app_context(*options.assets);
  EXPECT_TRUE(context);
  if (!context) return -1;
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app) << app.error();
  if (!app) return -1;
  shell::App& running = **app;
  // The reference captures stay valid because driver is joined before run_app returns.
  std::thread driver([&] {
    Page page(running);
    script(page);
    // Posted even when the script ended early on a failed ASSERT, so run() always gets a reason to
    // return. Closing "main" ends the loop through the app's own close path.
    page.handle->post([&running] {
      if (auto* w = running.window("main"))
        w->close();
      else
        running.exit(0);
    });
  });
  // Blocks until the loop ends, which depends on the driver thread posting the close.
  const int code = running.run();
  driver.join();
  return code;
}

}  // namespace gui
