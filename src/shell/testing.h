#pragma once

// Hooks for tests and benchmarks that drive a real window: scripts run in the
// page and pages loaded from elsewhere. Main thread only; no GUI types.

#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace shell::testing {

// Runs `body` as the body of an async function in the page of `window`; `done`
// gets the JSON text of its result, or the script's error.
void call_javascript(App& app, std::string_view window, std::string body,
                     std::function<void(app_lib::Result<std::string>)> done);

// Replaces the page of `window` with `html` on the origin of `base_uri`.
void load_html(App& app, std::string_view window, std::string html, std::string base_uri);

}  // namespace shell::testing
