// The shell on GTK 3 and WebKitGTK 4.1: the application's life cycle, the
// web context both schemes are served on, and the handle workers use. The
// windows, the two schemes, the built-in commands and the folder chooser have
// files of their own beside this one.

#include "shell/gtk/app.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "shell/testing.h"
#include "utils/text.h"

namespace shell {

// Added in init to the shared content manager, injected into each page's top frame at document
// start.
extern const char* const kBridgeScript;

std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string command_not_allowed(std::string_view command, std::string_view window) {
  return "command " + std::string(command) + " not allowed on window `" + std::string(window) +
         "`: it is not in the window's permission grant";
}

namespace gtk {

// emit refuses any other name, and deliver_event still quotes the name before it enters the page
// script.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

class HandleImpl final : public Handle {
 public:
  HandleImpl(std::shared_ptr<MainQueue> queue, std::weak_ptr<GtkApp*> app) : queue_(std::move(queue)), app_(std::move(app)) {}

  app_lib::Result<void> emit(std::string_view event, std::string payload_json) override {
    if (!valid_event_name(event))
      return app_lib::fail("invalid event name `" + std::string(event) +
                           "`: use letters, digits, '-', '/', ':' and '_'");
    // The payload becomes part of a script run in the page: only JSON may go in.
    if (!nlohmann::json::accept(payload_json)) return app_lib::fail("the event payload is not valid JSON");
    // Runs later on the main thread and reaches the application through the weak pointer, so the
    // event is dropped once the application has released its shared pointer.
    auto task = [app = app_, event = std::string(event), payload = std::move(payload_json)] {
      if (auto alive = app.lock()) (*alive)->deliver_event(event, payload);
    };
    // Fails once the queue is closed, which both run() and the destructor do.
    if (!queue_->post(std::move(task))) return app_lib::fail("the application is not running");
    return {};
  }

  bool post(std::function<void()> task) override { return queue_->post(std::move(task)); }
  bool run_on_main_thread(std::function<void()> task) override { return queue_->run_and_wait(std::move(task)); }

  std::optional<std::string> pick_folder(const FolderDialog& dialog) override {
    // The opener also goes through the weak pointer, so no chooser opens for an application that
    // is gone.
    return ask_folder(*queue_, dialog, [app = app_](const FolderDialog& d, std::shared_ptr<FolderAnswer> answer) {
      if (auto alive = app.lock()) (*alive)->choosers().open(d, std::move(answer));
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  std::weak_ptr<GtkApp*> app_;
};

namespace {

// Large answers are built on worker threads, each with its own malloc arena,
// and glibc raises its mmap threshold after the first large free, after which
// such buffers stay in those arenas once freed. A fixed threshold keeps every
// large buffer mapped on its own, so freeing it gives it back to the system.
void tune_allocator() {
  // The static initializer makes mallopt run once per process, however many applications are
  // built.
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return true;
  }();
  (void)done;
}

void ensure_gtk() {
  // The result is unused; init checks for a display itself.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  (void)ok;
}

}  // namespace

// assets_ reads context_ after it has been moved in, so context_ must stay declared before
// assets_.
GtkApp::GtkApp(AppContext context, StateRegistry state, SetupHook setup, WindowEventHandler on_event,
               CommandHandler on_command)
    : context_(std::move(context)),
      assets_(*context_.assets),
      state_(std::move(state)),
      setup_(std::move(setup)),
      on_event_(std::move(on_event)),
      on_command_(std::move(on_command)),
      queue_(std::make_shared<MainQueue>()),
      answers_(std::make_shared<AnswerInbox>()) {}

GtkApp::~GtkApp() {
  *alive_ = nullptr;
  alive_.reset();
  // Closed before any window goes: later posts fail and late answers are dropped with their
  // requests.
  queue_->close();
  answers_->close();
  choosers_.close_all();
  for (auto& w : windows_) {
    if (!w->window) continue;
    // Handlers that carry the window's record as data are cut before the widget is destroyed, so
    // none runs on a half-destroyed window.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), w.get());
    gtk_widget_destroy(w->window);
  }
  windows_.clear();
  // Released only after every view using them is gone.
  if (content_) g_object_unref(content_);
  if (web_context_) g_object_unref(web_context_);
}

Window* GtkApp::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

WebKitWebView* GtkApp::view_of(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w->view;
  return nullptr;
}

std::shared_ptr<Handle> GtkApp::handle() {
  // Built on first use and shared afterwards, so every worker gets the same handle over the same
  // queue.
  if (!handle_) handle_ = std::make_shared<HandleImpl>(queue_, alive_);
  return handle_;
}

app_lib::Result<void> GtkApp::init() {
  tune_allocator();
  ensure_gtk();
  if (!gdk_display_get_default()) return app_lib::fail("cannot open a display (is DISPLAY set?)");
  if (!context_.assets) return app_lib::fail("the application context carries no embedded assets");

  // One web context serves every window, so a single incognito window makes the storage of all of
  // them ephemeral.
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
  // The web context keeps its own reference to the data manager.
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

  // In configuration order, skipping those with create false; the first failure aborts init with
  // its error.
  for (const auto& config : context_.windows)
    if (config.create)
      if (auto created = create_window(config); !created) return created;
  return {};
}

int GtkApp::run() {
  if (setup_) {
    // A failing hook ends the run with code 1 before any window is shown.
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
  // exit() from the hook sets quit_requested_ while running_ is false, so gtk_main_quit is never
  // called; this check keeps the loop from starting at all, as it also does with no windows.
  if (!windows_.empty() && !quit_requested_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  // After the loop, worker posts report failure.
  queue_->close();
  choosers_.close_all();
  return exit_code_;
}

// Outside the loop only the code and the request are recorded, for run() to check.
void GtkApp::exit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (running_) gtk_main_quit();
}

void GtkApp::deliver_event(const std::string& event, const std::string& payload) {
  // The payload goes in raw because emit accepted it as JSON; the name is quoted. Event "saved"
  // with {"n":1} calls __deliver("saved",{"n":1}), only if the host object exists.
  const std::string script =
      "window.__INKVALE_HOST__&&window.__INKVALE_HOST__.__deliver(" + app_lib::text::json_quote(event) + "," + payload + ");";
  for (auto& w : windows_) {
    auto it = w->listeners.find(event);
    // Only windows with a listener for this exact name get the script; its result is ignored.
    if (!w->view || it == w->listeners.end() || it->second.empty()) continue;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace gtk

app_lib::Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(state_), std::move(setup_),
                                           std::move(window_event_), std::move(command_));
  // A failing init destroys the application and returns only its error message.
  if (auto ok = app->init(); !ok) return app_lib::fail(ok.error());
  return std::unique_ptr<App>(std::move(app));
}

namespace testing {

void call_javascript(App& app, std::string_view window, std::string body,
                     std::function<void(app_lib::Result<std::string>)> done) {
  WebKitWebView* view = static_cast<gtk::GtkApp&>(app).view_of(window);
  // An unknown window answers at once with an error.
  if (!view) return done(app_lib::fail("no window " + std::string(window)));
  using Done = std::function<void(app_lib::Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The callback owns the heap copy of `done` and frees it after its one call.
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "unknown error";
          g_clear_error(&error);
          return (*done)(app_lib::fail(message));
        }
        // An undefined result, or one with no JSON form, reads as "null".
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
  // An unknown window is ignored.
  if (WebKitWebView* view = static_cast<gtk::GtkApp&>(app).view_of(window))
    webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
}

}  // namespace testing
}  // namespace shell
