#pragma once

// The shell's own commands ("shell:NAME"): the application's identity, window
// queries and changes, and the page's event listeners. Grants are checked by
// the caller.

#include <string>

#include "shell/gtk/app.h"

namespace shell::gtk {

Answer run_builtin(GtkWindowImpl& window, const AppContext& context, const std::string& command, const std::string& body);

}  // namespace shell::gtk
