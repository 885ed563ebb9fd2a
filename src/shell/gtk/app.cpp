// The shell on GTK 3 and WebKitGTK 4.1: one GtkWindow per configured window,
// each holding a WebKitWebView; the page is served over the "app" scheme from
// the embedded assets, and the page's commands arrive over the "ipc" scheme.

#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/gtk/main_queue.h"
#include "shell/shell.h"
#include "shell/testing.h"
#include "utils/text.h"

namespace shell {

extern const char* const kBridgeScript;

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command, std::string_view window) {
  return "command " + std::string(command) + " not allowed on window `" + std::string(window) +
         "`: it is not in the window's permission grant";
}

namespace gtk {
namespace {

template <class T>
struct GObjectPtr {
  T* ptr = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* p) : ptr(p) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (ptr) g_object_unref(ptr);
  }
};

// GObjects handed to other threads are released on the main thread.
void unref_on_main(gpointer object) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return {};
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return out;
}

void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  const gsize size = body.size();
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Headers set here replace the response's own, the content type among them.
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(list, "Content-Type", content_type);
  for (const auto& [name, value] : headers) soup_message_headers_append(list, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, list);  // takes the list
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_answer(WebKitURISchemeRequest* request, const Answer& answer) {
  const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  if (answer)
    finish(request, 200, "application/json", *answer, cors);
  else
    finish(request, 400, "application/json", app_lib::text::json_quote(app_lib::text::utf8_lossy(answer.error())),
           cors);
}

// One call of the page that is waiting for its answer. Answered once; a call
// dropped unanswered is rejected rather than left hanging in the page.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::shared_ptr<MainQueue> queue, std::string command)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), queue_(std::move(queue)), command_(std::move(command)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!answered_.load()) respond(tl::unexpected<std::string>("command " + command_ + " gave no answer"));
    if (request_) {
      if (queue_->on_main_thread())
        g_object_unref(request_);
      else
        unref_on_main(request_);
    }
  }

  void respond(Answer answer) {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    auto deliver = [request, answer = std::move(answer)]() mutable {
      finish_answer(request, answer);
      g_object_unref(request);
    };
    if (queue_->on_main_thread()) {
      deliver();
    } else if (!queue_->post(std::move(deliver))) {
      unref_on_main(request);
    }
  }

 private:
  WebKitURISchemeRequest* request_;
  std::shared_ptr<MainQueue> queue_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

class GtkApp;
class FolderAnswer;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, const WindowConfig& config) : app_(app), config_(config) {}
  const std::string& label() const override { return config_.label; }
  const StateRegistry& state() const override;
  std::string title() const override { const char* title = gtk_window_get_title(GTK_WINDOW(window));
    return title ? title : ""; }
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
  GtkApp(AppContext context, StateRegistry state, SetupHook setup, WindowEventHandler on_event, CommandHandler on_command)
      : context_(std::move(context)),
        assets_(*context_.assets),
        state_(std::move(state)),
        setup_(std::move(setup)),
        on_event_(std::move(on_event)),
        on_command_(std::move(on_command)),
        queue_(std::make_shared<MainQueue>()) {}
  ~GtkApp() override;

  app_lib::Result<void> init();
  int run() override;
  void exit(int code) override;
  const StateRegistry& state() const override { return state_; }
  const AppContext& context() const override { return context_; }
  std::shared_ptr<Handle> handle() override;
  Window* window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label) return w.get();
    return nullptr;
  }

  void deliver_event(const std::string& event, const std::string& payload);
  WebKitWebView* view_of(std::string_view label) {
    for (auto& w : windows_)
      if (w->label() == label) return w->view;
    return nullptr;
  }
  void open_picker(const FolderDialog& dialog, std::shared_ptr<FolderAnswer> answer);

 private:
  friend class GtkWindowImpl;
  struct Picker {
    GtkWidget* dialog;
    std::shared_ptr<FolderAnswer> answer;
  };

  app_lib::Result<void> create_window(const WindowConfig& config);
  void window_event(GtkWindowImpl& window, WindowEvent event) {
    if (on_event_) on_event_(window, event);
  }
  void window_destroyed(GtkWindowImpl* window);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  Answer builtin(GtkWindowImpl& window, const std::string& command, const std::string& body);
  GtkWindowImpl* window_of(WebKitWebView* view) {
    for (auto& w : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }
  void close_pickers();

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_app(request); }
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_ipc(request); }

  AppContext context_;
  AssetTable assets_;
  StateRegistry state_;
  SetupHook setup_;
  WindowEventHandler on_event_;
  CommandHandler on_command_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<HandleImpl> handle_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::vector<std::unique_ptr<Picker>> pickers_;
  // Set while the GtkApp lives; callbacks that may outlive it check it.
  std::shared_ptr<GtkApp*> alive_ = std::make_shared<GtkApp*>(this);
  int exit_code_ = 0;
  bool running_ = false, quit_requested_ = false;
};

const StateRegistry& GtkWindowImpl::state() const { return app_.state(); }

// Wakes the waiting worker exactly once: with the dialog's answer, or with
// nothing when the dialog never got to answer (the application ended).
class FolderAnswer {
 public:
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> folder;
  };
  explicit FolderAnswer(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  FolderAnswer(const FolderAnswer&) = delete;
  FolderAnswer& operator=(const FolderAnswer&) = delete;
  ~FolderAnswer() { set(std::nullopt); }
  void set(std::optional<std::string> folder) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->finished) return;
    slot_->finished = true;
    slot_->folder = std::move(folder);
    slot_->done.notify_all();
  }

 private:
  std::shared_ptr<Slot> slot_;
};

class HandleImpl final : public Handle {
 public:
  HandleImpl(std::shared_ptr<MainQueue> queue, std::weak_ptr<GtkApp*> app) : queue_(std::move(queue)), app_(std::move(app)) {}

  app_lib::Result<void> emit(std::string_view event, std::string payload_json) override {
    if (!valid_event_name(event))
      return app_lib::fail("invalid event name `" + std::string(event) +
                           "`: use letters, digits, '-', '/', ':' and '_'");
    // The payload becomes part of a script run in the page: only JSON may go in.
    if (!nlohmann::json::accept(payload_json)) return app_lib::fail("the event payload is not valid JSON");
    auto task = [app = app_, event = std::string(event), payload = std::move(payload_json)] {
      if (auto alive = app.lock()) (*alive)->deliver_event(event, payload);
    };
    if (!queue_->post(std::move(task))) return app_lib::fail("the application is not running");
    return {};
  }

  bool post(std::function<void()> task) override { return queue_->post(std::move(task)); }
  bool run_on_main_thread(std::function<void()> task) override { return queue_->run_and_wait(std::move(task)); }

  std::optional<std::string> pick_folder(const FolderDialog& dialog) override {
    if (queue_->on_main_thread()) return std::nullopt;  // it would wait on itself
    auto slot = std::make_shared<FolderAnswer::Slot>();
    auto answer = std::make_shared<FolderAnswer>(slot);
    const bool posted = queue_->post([app = app_, dialog, answer]() mutable {
      if (auto alive = app.lock()) (*alive)->open_picker(dialog, std::move(answer));
    });
    answer.reset();
    if (!posted) return std::nullopt;
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->finished; });
    return slot->folder;
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  std::weak_ptr<GtkApp*> app_;
};

template <class F>
GCallback to_callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

void ensure_gtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  (void)ok;
}

std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  return dark ? "dark" : "light";
}

nlohmann::json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

app_lib::Result<nlohmann::json> args_of(const std::string& command, const std::string& body) {
  auto parsed = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return app_lib::fail("invalid args for command " + command + ": expected a JSON object");
  return parsed;
}

template <class T>
app_lib::Result<T> arg(const std::string& command, const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null())
    return app_lib::fail("invalid args `" + std::string(key) + "` for command `" + command + "`: missing required key " + key);
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return app_lib::fail("invalid args `" + std::string(key) + "` for command `" + command + "`: wrong type");
  }
}

GtkApp::~GtkApp() {
  *alive_ = nullptr;
  alive_.reset();
  queue_->close();
  close_pickers();
  for (auto& w : windows_) {
    if (!w->window) continue;
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), w.get());
    gtk_widget_destroy(w->window);
  }
  windows_.clear();
  if (content_) g_object_unref(content_);
  if (web_context_) g_object_unref(web_context_);
}

void GtkApp::close_pickers() {
  auto pickers = std::move(pickers_);
  for (auto& picker : pickers) {
    if (!picker->answer) continue;  // answered: its dialog is gone or going
    g_signal_handlers_disconnect_by_data(picker->dialog, picker.get());
    gtk_widget_destroy(picker->dialog);
  }
}

std::shared_ptr<Handle> GtkApp::handle() {
  if (!handle_) handle_ = std::make_shared<HandleImpl>(queue_, alive_);
  return handle_;
}

app_lib::Result<void> GtkApp::init() {
  ensure_gtk();
  if (!gdk_display_get_default()) return app_lib::fail("cannot open a display (is DISPLAY set?)");
  if (!context_.assets) return app_lib::fail("the application context carries no embedded assets");

  bool incognito = false;
  for (const auto& w : context_.windows) incognito = incognito || w.incognito;
  WebKitWebsiteDataManager* data = nullptr;
  if (incognito) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Kept between runs, in the per-user data folder named after the application.
    gchar* base = g_build_filename(g_get_user_data_dir(), context_.identity.identifier.c_str(), nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), context_.identity.identifier.c_str(), nullptr);
    data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
    g_free(base);
    g_free(cache);
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (auto scheme : {kAppScheme, kIpcScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), &GtkApp::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kIpcScheme).c_str(), &GtkApp::on_ipc_scheme, this, nullptr);

  content_ = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);

  for (const auto& config : context_.windows)
    if (config.create)
      if (auto created = create_window(config); !created) return created;
  return {};
}

app_lib::Result<void> GtkApp::create_window(const WindowConfig& config) {
  auto owned = std::make_unique<GtkWindowImpl>(*this, config);
  GtkWindowImpl* w = owned.get();
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focus);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  const Icon& icon = context_.window_icon;
  if (icon.width && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", to_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.window_event(*self, {WindowEventKind::CloseRequested});
                     return FALSE;  // never vetoed
                   }),
                   w);
  g_signal_connect(w->window, "configure-event", to_callback(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     int x = 0, y = 0, width = 0, height = 0;
                     gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
                     gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
                     if (x != self->last_x || y != self->last_y) {
                       self->last_x = x;
                       self->last_y = y;
                       WindowEvent e{WindowEventKind::Moved};
                       e.x = x;
                       e.y = y;
                       self->app_.window_event(*self, e);
                     }
                     if (width != self->last_width || height != self->last_height) {
                       self->last_width = width;
                       self->last_height = height;
                       WindowEvent e{WindowEventKind::Resized};
                       e.width = width;
                       e.height = height;
                       self->app_.window_event(*self, e);
                     }
                     return FALSE;
                   }),
                   w);
  auto focus = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
    auto* self = static_cast<GtkWindowImpl*>(data);
    WindowEvent e{WindowEventKind::Focused};
    e.focused = event->in;
    self->app_.window_event(*self, e);
    return FALSE;
  };
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(focus), w);
  g_signal_connect(w->window, "window-state-event", to_callback(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                     self->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "notify::scale-factor", to_callback(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     WindowEvent e{WindowEventKind::ScaleFactorChanged};
                     e.scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
                     self->app_.window_event(*self, e);
                   }),
                   w);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                   to_callback(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     WindowEvent e{WindowEventKind::ThemeChanged};
                     e.theme = theme_name();
                     self->app_.window_event(*self, e);
                   }),
                   w);
  if (config.drag_drop)
    g_signal_connect(w->view, "drag-data-received",
                     to_callback(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self_data) {
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (!uris) return;
                       WindowEvent e{WindowEventKind::FileDrop};
                       for (gchar** uri = uris; *uri; ++uri)
                         if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                           e.paths.emplace_back(path);
                           g_free(path);
                         }
                       g_strfreev(uris);
                       auto* self = static_cast<GtkWindowImpl*>(self_data);
                       if (!e.paths.empty()) self->app_.window_event(*self, e);
                     }),
                     w);
  g_signal_connect(w->view, "load-changed", to_callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWindowImpl*>(data)->listeners.clear();
                   }),
                   w);
  g_signal_connect(w->window, "destroy", to_callback(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), self);
                     self->app_.window_event(*self, {WindowEventKind::Destroyed});
                     self->app_.window_destroyed(self);
                   }),
                   w);

  std::string url(kAppOrigin);
  url += config.url.starts_with('/') ? config.url : "/" + config.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  windows_.push_back(std::move(owned));
  return {};
}

void GtkApp::window_destroyed(GtkWindowImpl* window) {
  window->window = nullptr;
  window->view = nullptr;
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->get() == window) {
      // The GtkWindowImpl may still be on the stack of its own signal handler.
      auto doomed = std::shared_ptr<GtkWindowImpl>(std::move(*it));
      windows_.erase(it);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            delete static_cast<std::shared_ptr<GtkWindowImpl>*>(data);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<GtkWindowImpl>(std::move(doomed)), nullptr);
      break;
    }
  if (windows_.empty() && running_) gtk_main_quit();
}

int GtkApp::run() {
  if (setup_) {
    if (auto ok = setup_(*this); !ok) {
      std::fprintf(stderr, "the start-up hook failed: %s\n", ok.error().c_str());
      return 1;
    }
  }
  for (auto& w : windows_) {
    if (!w->config_.visible) continue;
    gtk_widget_show_all(w->window);
    if (w->config_.focus) gtk_window_present(GTK_WINDOW(w->window));
  }
  if (!windows_.empty() && !quit_requested_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  queue_->close();
  close_pickers();
  return exit_code_;
}

void GtkApp::exit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (running_) gtk_main_quit();
}

void GtkApp::deliver_event(const std::string& event, const std::string& payload) {
  const std::string script =
      "window.__INKVALE_HOST__&&window.__INKVALE_HOST__.__deliver(" + app_lib::text::json_quote(event) + "," + payload + ");";
  for (auto& w : windows_) {
    auto it = w->listeners.find(event);
    if (!w->view || it == w->listeners.end() || it->second.empty()) continue;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkApp::open_picker(const FolderDialog& dialog, std::shared_ptr<FolderAnswer> answer) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(chooser), TRUE);
  auto picker = std::make_unique<Picker>(Picker{chooser, std::move(answer)});
  g_signal_connect(chooser, "response", to_callback(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* picker = static_cast<Picker*>(data);
                     std::optional<std::string> folder;
                     if (response == GTK_RESPONSE_ACCEPT)
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         folder = name;
                         g_free(name);
                       }
                     picker->answer->set(std::move(folder));
                     // The dialog goes on a later turn: we are inside its own signal.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT,
                         [](gpointer d) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(d));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(dialog), g_object_unref);
                     g_signal_handlers_disconnect_by_data(dialog, picker);
                     picker->answer.reset();
                   }),
                   picker.get());
  gtk_widget_show_all(chooser);
  gtk_window_present(GTK_WINDOW(chooser));
  // Finished pickers are pruned as new ones open; close_pickers() takes the rest.
  std::erase_if(pickers_, [](const auto& p) { return !p->answer; });
  pickers_.push_back(std::move(picker));
}

void GtkApp::serve_app(WebKitURISchemeRequest* request) {
  const AssetResponse response =
      serve_asset(assets_, context_.security.csp, kAppOrigin, webkit_uri_scheme_request_get_uri(request));
  std::vector<std::pair<std::string, std::string>> headers;
  if (response.csp) headers.emplace_back("Content-Security-Policy", *response.csp);
  finish(request, response.status, response.content_type.c_str(), response.body, headers);
}

void GtkApp::serve_ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWindowImpl* window = window_of(view);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string own_prefix = std::string(kAppOrigin) + "/";
  const bool own_origin = origin && origin == kAppOrigin && page && g_str_has_prefix(page, own_prefix.c_str());
  if (!own_origin || !window) {
    // Pages of any other origin get nothing from the host, not even its name.
    finish(request, 403, "application/json", app_lib::text::json_quote("the host refuses calls from this origin"), {});
    return;
  }

  // ipc://localhost/<command>[?body=raw]
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const bool raw = uri.find("?body=raw") != std::string::npos;
  uri = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  const std::string prefix = std::string(kIpcScheme) + "://localhost/";
  std::string command = uri.starts_with(prefix) ? detail::percent_decode_lossy(uri.substr(prefix.size())) : "";
  std::string body = read_body(request);

  if (command.starts_with("shell:")) {
    if (!is_granted(context_.permissions, window->label(), command)) {
      const bool exists = std::ranges::find(default_granted_commands(), command) != default_granted_commands().end() ||
                          std::ranges::find(ungranted_commands(), command) != ungranted_commands().end();
      finish_answer(request, tl::unexpected<std::string>(exists ? command_not_allowed(command, window->label())
                                                                 : command_not_found(command)));
      return;
    }
    finish_answer(request, builtin(*window, command, body));
    return;
  }

  auto pending = std::make_shared<PendingCall>(request, queue_, command);
  Invocation invocation{command, std::move(body), raw ? BodyKind::Raw : BodyKind::Json, window->label(),
                        [pending](Answer answer) { pending->respond(std::move(answer)); }};
  const bool taken = on_command_ && on_command_(std::move(invocation), *this);
  if (!taken) pending->respond(tl::unexpected<std::string>(command_not_found(command)));
}

Answer GtkApp::builtin(GtkWindowImpl& w, const std::string& command, const std::string& body) {
  auto args = args_of(command, body);
  if (!args) return tl::unexpected<std::string>(args.error());
  GtkWindow* window = GTK_WINDOW(w.window);
  auto json = [](const nlohmann::json& value) -> Answer { return value.dump(); };
  const std::string name = command.substr(std::strlen("shell:"));
  if (name == "app_name") return json(context_.identity.product_name);
  if (name == "app_version") return json(context_.identity.version.text());
  if (name == "app_identifier") return json(context_.identity.identifier);
  if (name == "event_listen" || name == "event_unlisten") {
    auto event = arg<std::string>(command, *args, "event");
    if (!event) return tl::unexpected<std::string>(event.error());
    auto id = arg<int64_t>(command, *args, "id");
    if (!id) return tl::unexpected<std::string>(id.error());
    if (!valid_event_name(*event)) return tl::unexpected<std::string>("invalid event name `" + *event + "`");
    if (name == "event_listen") {
      w.listeners[*event].insert(*id);
    } else if (auto it = w.listeners.find(*event); it != w.listeners.end()) {
      it->second.erase(*id);
      if (it->second.empty()) w.listeners.erase(it);
    }
    return json(nullptr);
  }
  int a = 0, b = 0;
  if (name == "window_title") return json(w.title());
  if (name == "window_inner_size")
    return json(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)), gtk_widget_get_allocated_height(GTK_WIDGET(w.view))));
  if (name == "window_outer_size") {
    gtk_window_get_size(window, &a, &b);
    return json(size_json(a, b));
  }
  if (name == "window_inner_position" || name == "window_outer_position") {
    gtk_window_get_position(window, &a, &b);
    return json(position_json(a, b));
  }
  if (name == "window_scale_factor") return json(gtk_widget_get_scale_factor(w.window));
  if (name == "window_is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(window)));
  if (name == "window_is_minimized") return json(w.minimized);
  if (name == "window_is_fullscreen") return json(w.fullscreen);
  if (name == "window_is_focused") return json(static_cast<bool>(gtk_window_is_active(window)));
  if (name == "window_is_visible") return json(static_cast<bool>(gtk_widget_get_visible(w.window)));
  if (name == "window_is_resizable") return json(static_cast<bool>(gtk_window_get_resizable(window)));
  if (name == "window_is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(window)));
  if (name == "window_theme") return json(w.config_.theme.value_or(theme_name()));
  if (name == "window_set_title") {
    auto title = arg<std::string>(command, *args, "title");
    if (!title) return tl::unexpected<std::string>(title.error());
    gtk_window_set_title(window, title->c_str());
    return json(nullptr);
  }
  if (name == "window_set_size" || name == "window_set_position") {
    const bool size = name == "window_set_size";
    auto first = arg<int>(command, *args, size ? "width" : "x");
    if (!first) return tl::unexpected<std::string>(first.error());
    auto second = arg<int>(command, *args, size ? "height" : "y");
    if (!second) return tl::unexpected<std::string>(second.error());
    if (size)
      gtk_window_resize(window, *first, *second);
    else
      gtk_window_move(window, *first, *second);
    return json(nullptr);
  }
  if (name == "window_close") {
    // After this answer: closing destroys the view that waits for it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          gtk_window_close(GTK_WINDOW(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(w.window), g_object_unref);
    return json(nullptr);
  }
  return tl::unexpected<std::string>(command_not_found(command));
}

}  // namespace
}  // namespace gtk

app_lib::Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(state_), std::move(setup_),
                                           std::move(window_event_), std::move(command_));
  if (auto ok = app->init(); !ok) return app_lib::fail(ok.error());
  return std::unique_ptr<App>(std::move(app));
}

namespace testing {

void call_javascript(App& app, std::string_view window, std::string body,
                     std::function<void(app_lib::Result<std::string>)> done) {
  WebKitWebView* view = static_cast<gtk::GtkApp&>(app).view_of(window);
  if (!view) return done(app_lib::fail("no window " + std::string(window)));
  using Done = std::function<void(app_lib::Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "unknown error";
          g_clear_error(&error);
          return (*done)(app_lib::fail(message));
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(value))
          if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
        g_object_unref(value);
        (*done)(json);
      },
      new Done(std::move(done)));
}

void load_html(App& app, std::string_view window, std::string html, std::string base_uri) {
  if (WebKitWebView* view = static_cast<gtk::GtkApp&>(app).view_of(window))
    webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
}

}  // namespace testing
}  // namespace shell
