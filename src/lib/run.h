#pragma once

// Start-up: the shared state, the hook and the two handlers go into the shell's
// builder, the context is built on a thread of its own, then the event loop runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/host.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "utils/result.h"

namespace app_lib {

// Assembles and runs the application; ends the process with the loop's exit code.
[[noreturn]] void run();

// The start-up hook: three information lines, always success.
Result<void> handle_setup(shell::App& app);

// The command handler: hands the page's call to handle_invoke with AppState and
// a Host over the running shell.
bool invoke_command(shell::Invocation invocation, shell::App& app);

// A builder holding `state` as the shared AppState, handle_setup,
// handle_window_event and invoke_command.
shell::Builder make_builder(std::shared_ptr<AppState> state);

// Runs `build` on a joined thread with an 8 MiB stack. A thread that cannot be
// created, or a build that fails, is reported on standard error and aborts.
shell::AppContext build_context_on_thread(const std::function<Result<shell::AppContext>()>& build);

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// The Host that commands see: events go to the page through the shell; the
// folder picker is the GTK folder chooser unless a test puts its own in.
class ShellHost final : public Host {
 public:
  using FolderPicker = std::function<std::optional<std::string>(std::string_view title)>;
  explicit ShellHost(std::shared_ptr<shell::Handle> shell, FolderPicker picker = {});

  Result<void> emit(std::string_view event, std::string payload_json) override;
  std::optional<std::string> pick_folder(std::string_view title) override;

 private:
  std::shared_ptr<shell::Handle> shell_;
  FolderPicker picker_;
};

}  // namespace app_lib
