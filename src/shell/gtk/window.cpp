// One GtkWindow per configured window, holding the web view; its signals
// become the shell's window events.

#include "shell/gtk/app.h"

namespace shell::gtk {

// Every window shares the application's registry.
const StateRegistry& GtkWindowImpl::state() const { return app_.state(); }

// A window with no title gives an empty string.
std::string GtkWindowImpl::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(window));
  return title ? title : "";
}

// Dark when GTK prefers a dark variant or the theme name ends in "-dark", as "Adwaita-dark" does;
// with no default settings, light.
std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  return dark ? "dark" : "light";
}

// Linear search; destroyed windows are already removed, so their views are not found.
GtkWindowImpl* GtkApp::window_of(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

// The GtkWindowImpl address is the user data of every handler below, so it must not move: it lives
// behind a unique_ptr in windows_.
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
  // The icon is used only when its bytes match width * height * 4, so 16 by 16 needs 1024; zero
  // width skips it. The pixbuf borrows the context's pixels without copying them.
  if (icon.width && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  // Every view shares the application's web context and user content manager, so its scheme
  // handlers and user content serve all windows.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  // Returning FALSE lets GTK go on and destroy the window after the event is reported.
  g_signal_connect(w->window, "delete-event", to_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.window_event(*self, {WindowEventKind::CloseRequested});
                     return FALSE;  // never vetoed
                   }),
                   w);
  // Configure events come for many reasons; events are sent only on real changes. The starting
  // INT32_MIN and -1 make the first configure send both Moved and Resized.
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
  // One handler serves focus in and out; `event->in` tells them apart.
  auto focus = +[](GtkWidget*, GdkEventFocus* event, gpointer data) -> gboolean {
    auto* self = static_cast<GtkWindowImpl*>(data);
    WindowEvent e{WindowEventKind::Focused};
    e.focused = event->in;
    self->app_.window_event(*self, e);
    return FALSE;
  };
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(focus), w);
  // Only records the state for the builtins to read; no event is sent.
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
  // Connected on the global settings object, which outlives the window, so the destroy handler
  // disconnects it.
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
                       // URIs with no local file name are skipped, and a drop without any path
                       // sends no event.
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
                     // A newly committed page starts with no listeners, so the old page's ids
                     // never receive events.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWindowImpl*>(data)->listeners.clear();
                   }),
                   w);
  // Destroyed is sent while the window is still registered; window_destroyed then removes it.
  g_signal_connect(w->window, "destroy", to_callback(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), self);
                     self->app_.window_event(*self, {WindowEventKind::Destroyed});
                     self->app_.window_destroyed(self);
                   }),
                   w);

  std::string url(kAppOrigin);
  // Example: "index.html" and "/index.html" both load kAppOrigin followed by "/index.html".
  url += config.url.starts_with('/') ? config.url : "/" + config.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  windows_.push_back(std::move(owned));
  return {};
}

// The pointers are cleared at once, so nothing uses the widgets GTK is destroying.
void GtkApp::window_destroyed(GtkWindowImpl* window) {
  window->window = nullptr;
  window->view = nullptr;
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->get() == window) {
      // The GtkWindowImpl may still be on the stack of its own signal handler.
      auto doomed = std::shared_ptr<GtkWindowImpl>(std::move(*it));
      // Gone from windows_ now, so window_of no longer finds it, while the object itself is freed
      // on a later idle turn.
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
  // The last window closing while the loop runs ends the loop.
  if (windows_.empty() && running_) gtk_main_quit();
}

}  // namespace shell::gtk
