#pragma once

// The GTK application and its windows, shared by the files of gtk/: app.cpp
// (life cycle, handle), window.cpp, app_scheme.cpp, ipc_scheme.cpp,
// builtins.cpp and folder_dialog.cpp. Main thread only, unless said otherwise.

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/answer_inbox.h"
#include "shell/gtk/folder_dialog.h"
#include "shell/gtk/main_queue.h"
#include "shell/shell.h"

namespace shell::gtk {

class GtkApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, const WindowConfig& config) : app_(app), config_(config) {}
  const std::string& label() const override { return config_.label; }
  const StateRegistry& state() const override;
  std::string title() const override;
  void close() override { gtk_window_close(GTK_WINDOW(window)); }

  GtkApp& app_;
  WindowConfig config_;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int last_x = INT32_MIN, last_y = INT32_MIN, last_width = -1, last_height = -1;
  bool minimized = false, fullscreen = false;
  // Event name to the page's listener ids; reset when a new page commits.
  std::map<std::string, std::set<int64_t>> listeners;
};

class HandleImpl;

class GtkApp final : public App {
 public:
  GtkApp(AppContext context, StateRegistry state, SetupHook setup, WindowEventHandler on_event, CommandHandler on_command);
  ~GtkApp() override;

  app_lib::Result<void> init();
  int run() override;
  void exit(int code) override;
  const StateRegistry& state() const override { return state_; }
  const AppContext& context() const override { return context_; }
  std::shared_ptr<Handle> handle() override;
  Window* window(std::string_view label) override;

  void deliver_event(const std::string& event, const std::string& payload);
  WebKitWebView* view_of(std::string_view label);
  FolderChoosers& choosers() { return choosers_; }

 private:
  friend class GtkWindowImpl;

  // window.cpp
  app_lib::Result<void> create_window(const WindowConfig& config);
  void window_event(GtkWindowImpl& window, const WindowEvent& event) {
    if (on_event_) on_event_(window, event);
  }
  void window_destroyed(GtkWindowImpl* window);
  GtkWindowImpl* window_of(WebKitWebView* view);

  // app_scheme.cpp and ipc_scheme.cpp
  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_app(request); }
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_ipc(request); }

  AppContext context_;
  AssetTable assets_;
  StateRegistry state_;
  SetupHook setup_;
  WindowEventHandler on_event_;
  CommandHandler on_command_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<AnswerInbox> answers_;
  std::shared_ptr<HandleImpl> handle_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  FolderChoosers choosers_;
  // Set while the GtkApp lives; callbacks that may outlive it check it.
  std::shared_ptr<GtkApp*> alive_ = std::make_shared<GtkApp*>(this);
  int exit_code_ = 0;
  bool running_ = false, quit_requested_ = false;
};

// "dark" or "light", from the GTK settings.
std::string theme_name();

bool valid_event_name(std::string_view name);

template <class F>
GCallback to_callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

}  // namespace shell::gtk
