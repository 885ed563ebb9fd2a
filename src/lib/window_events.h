#pragma once

#include "shell/shell.h"

namespace app_lib {

// On a window's close request, stops every directory watcher before the window
// goes; never vetoes. Every other event is ignored.
void handle_window_event(shell::Window& window, const shell::WindowEvent& event);

}  // namespace app_lib
