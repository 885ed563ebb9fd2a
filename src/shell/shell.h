#pragma once

// What the host needs of a webview application shell: one builder filled with
// the shared state, a start-up hook, a window-event handler and a command
// handler; the running application; its windows; a thread-safe handle for
// workers (events to the page, work on the main thread, the folder dialog).
// No GUI type appears here: the GTK + WebKitGTK implementation is in gtk/.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/config.h"
#include "shell/state.h"
#include "utils/result.h"

namespace shell {

// Serialized JSON on success, one error text on failure.
using Answer = tl::expected<std::string, std::string>;

enum class BodyKind { Json, Raw };

// One call of the page: a command name and its body, answered exactly once,
// from any thread. A request dropped unanswered is rejected by the shell.
struct Invocation {
  std::string command;
  std::string body;
  BodyKind kind = BodyKind::Json;
  std::string window;
  std::function<void(Answer)> respond;
};

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, ScaleFactorChanged, ThemeChanged, FileDrop, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0;           // Moved
  int width = 0, height = 0;  // Resized
  bool focused = false;       // Focused
  double scale = 1;           // ScaleFactorChanged
  std::string theme;          // ThemeChanged: "light" or "dark"
  std::vector<std::string> paths;  // FileDrop
};

// A window of the running application; used on the main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual const StateRegistry& state() const = 0;
  virtual std::string title() const = 0;
  virtual void close() = 0;
};

struct FolderDialog {
  std::string title;
};

// Safe from any thread; outlives the application, after which it refuses work.
class Handle {
 public:
  virtual ~Handle() = default;
  // Sends `event` with a JSON payload to every listener of that name in every page.
  virtual app_lib::Result<void> emit(std::string_view event, std::string payload_json) = 0;
  // Runs `task` on the main thread; false when the application no longer runs.
  virtual bool post(std::function<void()> task) = 0;
  // Runs `task` on the main thread and waits for it; false when it could not run.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;
  // Shows a modal folder chooser on the main thread and waits for it to close:
  // the chosen folder, or nothing on cancel.
  virtual std::optional<std::string> pick_folder(const FolderDialog& dialog) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Runs the event loop on the calling (main) thread until the last window
  // has closed or exit() is called; answers the exit code.
  virtual int run() = 0;
  virtual void exit(int code) = 0;
  virtual const StateRegistry& state() const = 0;
  virtual const AppContext& context() const = 0;
  virtual std::shared_ptr<Handle> handle() = 0;
  // The open window with this label, or null.
  virtual Window* window(std::string_view label) = 0;
};

using SetupHook = std::function<app_lib::Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
// True when the handler took the request; false lets the shell answer "not found".
using CommandHandler = std::function<bool(Invocation, App&)>;

class Builder {
 public:
  // One value per type; false (and the value dropped) for a second of a type.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage(std::move(value));
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler) {
    command_ = std::move(handler);
    return *this;
  }

  // Builds the application from `context`; the error says why it cannot run.
  app_lib::Result<std::unique_ptr<App>> build(AppContext context);

 private:
  StateRegistry state_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  CommandHandler command_;
};

// The not-found answer of the shell, for a name no handler takes.
std::string command_not_found(std::string_view command);
// The answer of a built-in command outside the window's grant.
std::string command_not_allowed(std::string_view command, std::string_view window);

// The application's own origin, whose pages may use the bridge.
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kIpcScheme = "ipc";

}  // namespace shell
