/*
 * Answers the shell's own "shell:NAME" commands from one static table of plain function pointers,
 * keyed by the name after the "shell:" prefix. run_builtin parses the body as a JSON object, with
 * an empty body read as {}, finds the entry and calls it with a Call that bundles the window, its
 * GtkWindow, the context, the full command name and the parsed arguments. Each entry returns an
 * Answer that holds JSON text, or an error string, most of them built by arg() when a key is
 * missing, null or of the wrong type. Entries call GTK directly on the calling thread.
 */
#include "shell/gtk/builtins.h"

#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace shell::gtk {
namespace {

// References borrowed for one builtin call only; `window` is `w.window` cast for GTK, and
// `command` keeps its "shell:" prefix so error texts name the full command.
struct Call {
  GtkWindowImpl& w;
  GtkWindow* window;
  const AppContext& context;
  const std::string& command;
  const nlohmann::json& args;
};

using Builtin = Answer (*)(const Call&);

// json(nullptr) dumps as "null", which every setter and listener change answers.
Answer json(const nlohmann::json& value) { return value.dump(); }
nlohmann::json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// A missing key and an explicit JSON null both count as missing, and a failed conversion becomes a
// "wrong type" error instead of an escaping exception. Example: "shell:window_set_title" with {}
// gives "invalid args `title` for command `shell:window_set_title`: missing required key title",
// and {"title": 5} gives the wrong type error.
template <class T>
app_lib::Result<T> arg(const Call& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null())
    return app_lib::fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                         "`: missing required key " + key);
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return app_lib::fail("invalid args `" + std::string(key) + "` for command `" + call.command + "`: wrong type");
  }
}

// Both keys are read before the name is checked, so a missing id is reported even for a bad name.
// Adding an id already present changes nothing, removing from an unknown event does nothing, and
// an event whose last id goes is dropped, so the map never keeps an empty set.
Answer listen(const Call& call, bool add) {
  auto event = arg<std::string>(call, "event");
  if (!event) return tl::unexpected<std::string>(event.error());
  auto id = arg<int64_t>(call, "id");
  if (!id) return tl::unexpected<std::string>(id.error());
  if (!valid_event_name(*event)) return tl::unexpected<std::string>("invalid event name `" + *event + "`");
  auto& listeners = call.w.listeners;
  if (add) {
    listeners[*event].insert(*id);
  } else if (auto it = listeners.find(*event); it != listeners.end()) {
    it->second.erase(*id);
    if (it->second.empty()) listeners.erase(it);
  }
  return json(nullptr);
}

// `size` picks the key pair, width and height or x and y; the two ints go to GTK without any range
// check.
Answer set_geometry(const Call& call, bool size) {
  auto first = arg<int>(call, size ? "width" : "x");
  if (!first) return tl::unexpected<std::string>(first.error());
  auto second = arg<int>(call, size ? "height" : "y");
  if (!second) return tl::unexpected<std::string>(second.error());
  if (size)
    gtk_window_resize(call.window, *first, *second);
  else
    gtk_window_move(call.window, *first, *second);
  return json(nullptr);
}

// Serves both the inner and the outer position entries, so both report gtk_window_get_position.
Answer position(const Call& c) {
  int x = 0, y = 0;
  gtk_window_get_position(c.window, &x, &y);
  return json(position_json(x, y));
}

// Built once on the first call; captureless lambdas convert to Builtin. Keys view string literals,
// so a lookup with a view into the command allocates nothing.
const std::unordered_map<std::string_view, Builtin>& builtins() {
  static const std::unordered_map<std::string_view, Builtin> table = {
      {"app_name", [](const Call& c) { return json(c.context.identity.product_name); }},
      {"app_version", [](const Call& c) { return json(c.context.identity.version.text()); }},
      {"app_identifier", [](const Call& c) { return json(c.context.identity.identifier); }},
      {"event_listen", [](const Call& c) { return listen(c, true); }},
      {"event_unlisten", [](const Call& c) { return listen(c, false); }},
      {"window_title", [](const Call& c) { return json(c.w.title()); }},
      {"window_inner_size",
       [](const Call& c) {
         // The inner size is the web view's allocation, which can differ from gtk_window_get_size
         // of the whole window.
         GtkWidget* view = GTK_WIDGET(c.w.view);
         return json(size_json(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)));
       }},
      {"window_outer_size",
       [](const Call& c) {
         int width = 0, height = 0;
         gtk_window_get_size(c.window, &width, &height);
         return json(size_json(width, height));
       }},
      {"window_inner_position", position},
      {"window_outer_position", position},
      {"window_scale_factor", [](const Call& c) { return json(gtk_widget_get_scale_factor(c.w.window)); }},
      {"window_is_maximized", [](const Call& c) { return json(static_cast<bool>(gtk_window_is_maximized(c.window))); }},
      {"window_is_minimized", [](const Call& c) { return json(c.w.minimized); }},
      {"window_is_fullscreen", [](const Call& c) { return json(c.w.fullscreen); }},
      {"window_is_focused", [](const Call& c) { return json(static_cast<bool>(gtk_window_is_active(c.window))); }},
      {"window_is_visible", [](const Call& c) { return json(static_cast<bool>(gtk_widget_get_visible(c.w.window))); }},
      {"window_is_resizable", [](const Call& c) { return json(static_cast<bool>(gtk_window_get_resizable(c.window))); }},
      {"window_is_decorated", [](const Call& c) { return json(static_cast<bool>(gtk_window_get_decorated(c.window))); }},
      {"window_theme", [](const Call& c) { return json(c.w.config_.theme.value_or(theme_name())); }},
      {"window_set_title",
       [](const Call& c) -> Answer {
         auto title = arg<std::string>(c, "title");
         if (!title) return tl::unexpected<std::string>(title.error());
         gtk_window_set_title(c.window, title->c_str());
         return json(nullptr);
       }},
      {"window_set_size", [](const Call& c) { return set_geometry(c, true); }},
      {"window_set_position", [](const Call& c) { return set_geometry(c, false); }},
      {"window_close",
       [](const Call& c) {
         // After this answer: closing destroys the view that waits for it.
         g_idle_add_full(
             G_PRIORITY_DEFAULT,
             [](gpointer data) -> gboolean {
               // Runs on a later idle turn; the reference taken when posting keeps the widget
               // alive until then, and g_object_unref drops it after.
               gtk_window_close(GTK_WINDOW(data));
               return G_SOURCE_REMOVE;
             },
             g_object_ref(c.w.window), g_object_unref);
         // Answered at once, so the request finishes while its view still exists.
         return json(nullptr);
       }},
  };
  return table;
}

}  // namespace

// Parsing with exceptions off turns bad JSON into a discarded value. The body is checked before
// the lookup, so an unknown command with a bad body reports bad args, not not found.
Answer run_builtin(GtkWindowImpl& window, const AppContext& context, const std::string& command, const std::string& body) {
  auto args = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (args.is_discarded() || !args.is_object())
    return tl::unexpected<std::string>("invalid args for command " + command + ": expected a JSON object");
  // Expects `command` to start with "shell:": "shell:app_name" looks up "app_name".
  const auto found = builtins().find(std::string_view(command).substr(std::string_view("shell:").size()));
  if (found == builtins().end()) return tl::unexpected<std::string>(command_not_found(command));
  return found->second(Call{window, GTK_WINDOW(window.window), context, command, args});
}

}  // namespace shell::gtk
