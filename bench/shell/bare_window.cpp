// The window benchmark's baseline: a bare WebKitGTK window and nothing of the
// host. It serves the benchmark page from a folder on disk over "app" and
// answers every "ipc" POST at once, in its scheme handler, with an answer
// loaded before the page starts: the file ANSWERS/<key>.json, where the key is
// the "bench" member of the call's arguments. Driven over bench/shell/control.h.
//
//   bench_shell_bare_window SITE ANSWERS

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "control.h"

namespace {

namespace control = bench::control;

// g_answers maps a key, the file name without ".json", to its bytes. The entries are never
// released and live as long as the process.
std::string g_site;
std::map<std::string, GBytes*> g_answers;

// g_bytes_new_take takes ownership of the buffer that was read. A failed read returns nullptr.
GBytes* file_bytes(const std::string& path) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return nullptr;
  return g_bytes_new_take(data, size);
}

void finish(WebKitURISchemeRequest* request, GBytes* body, const char* type, bool cors) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, type);
  if (cors) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_app(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path or "/" serves index.html. A file that cannot be read is served as an empty body
  // rather than as an error. Paths ending in ".js" get text/javascript and all others get
  // text/html.
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* body = file_bytes(g_site + path);
  if (!body) body = g_bytes_new_static("", 0);
  finish(request, body, path.ends_with(".js") ? "text/javascript" : "text/html", false);
  g_bytes_unref(body);
}

// The "bench" member of a small JSON body, found without a parser.
std::string answer_key(GInputStream* stream) {
  char buffer[4096];
  gsize got = 0;
  // At most 4095 bytes are read, which leaves room for the terminator, so the key must appear
  // within them. A null stream leaves got at 0 and the key empty.
  if (stream) g_input_stream_read_all(stream, buffer, sizeof buffer - 1, &got, nullptr, nullptr);
  buffer[got] = '\0';
  // The match needs the exact text "bench":" with no space. For example,
  // {"path":"/x","bench":"small"} yields "small".
  const char* at = std::strstr(buffer, "\"bench\":\"");
  if (!at) return {};
  at += std::strlen("\"bench\":\"");
  const char* end = std::strchr(at, '"');
  return end ? std::string(at, end) : std::string();
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  // The readiness signal goes to the parent, and the call is still answered like any other.
  if (path == "/bench_ready") control::signal_ready();
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  const std::string key = answer_key(stream);
  if (stream) g_object_unref(stream);
  auto found = g_answers.find(key);
  // The static "null" body answers every unknown or missing key. Neither it nor the map's bytes
  // are released after a call, so all of them stay valid for later requests.
  static GBytes* null_answer = g_bytes_new_static("null", 4);
  finish(request, found == g_answers.end() ? null_answer : found->second, "application/json", true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SITE ANSWERS\n", argv[0]);
    return 2;
  }
  g_site = argv[1];
  if (GDir* dir = g_dir_open(argv[2], 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      std::string key = name;
      if (!key.ends_with(".json")) continue;
      // Each readable *.json file becomes a key once its 5-character extension is cut off, so
      // listing-1000.json gives listing-1000. A missing ANSWERS folder leaves the map empty, and
      // every call is then answered with null.
      if (GBytes* bytes = file_bytes(std::string(argv[2]) + "/" + key)) g_answers[key.substr(0, key.size() - 5)] = bytes;
    }
    g_dir_close(dir);
  }

  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are made secure and CORS-enabled, so the page on "app" may POST to "ipc" and read
  // the answer.
  for (auto scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "app", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // Loading starts here. The page's first call to /bench_ready is what tells the parent the window
  // is ready.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");

  // Each script from fd 3 runs as the body of an async JavaScript function. The Reply is moved to
  // the heap so the C callback can reach it, and that callback deletes it exactly once.
  control::serve(
      [view](std::string script, control::Reply reply) {
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
              auto* reply = static_cast<control::Reply*>(data);
              GError* error = nullptr;
              JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
              if (!value) {
                (*reply)(control::reply_error(error ? error->message : "unknown error"));
                g_clear_error(&error);
              } else {
                // An undefined result has no JSON form, so it is sent as null, the same as a
                // failed conversion.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                (*reply)(control::reply_ok(json ? json : "null"));
                g_free(json);
                g_object_unref(value);
              }
              delete reply;
            },
            new control::Reply(std::move(reply)));
      },
      [] { gtk_main_quit(); });
  gtk_main();
  return 0;
}
