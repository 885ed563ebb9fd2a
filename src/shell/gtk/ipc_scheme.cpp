// The "ipc" scheme: the page's commands, ipc://localhost/<command>[?body=raw],
// from the application's own origin only. Shell built-ins are answered here;
// the rest go to the command handler, whose answers come back through the inbox.

#include <libsoup/soup.h>

#include <algorithm>

#include "shell/gtk/app.h"
#include "shell/gtk/builtins.h"
#include "shell/gtk/response.h"
#include "utils/text.h"

namespace shell::gtk {
namespace {

// Reads the whole body synchronously; no body stream gives an empty string, and a read error ends
// the loop like end of stream, keeping what was read so far.
std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return {};
  std::string out;
  // A body held in memory tells its size, so a large one grows no copies.
  if (G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream)) &&
      g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_END, nullptr, nullptr)) {
    // The size comes from seeking to the end; the buffer is reserved only if seeking back to the
    // start succeeds.
    const goffset size = g_seekable_tell(G_SEEKABLE(stream));
    if (g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_SET, nullptr, nullptr) && size > 0)
      out.reserve(static_cast<size_t>(size));
  }
  // Each read fills at most this 64 KiB stack buffer.
  char chunk[64 * 1024];
  for (;;) {
    const gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return out;
}

}  // namespace

// Both the request's Origin header and the view's current page must be the app origin, and the
// page URI must continue with '/' right after it; a page whose URI only begins with the origin's
// text and goes on with any other character is refused. A request from a view with no known window
// is refused too.
void GtkApp::serve_ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWindowImpl* window = window_of(view);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string_view page_uri = page ? page : "";
  const bool own_origin = origin && origin == kAppOrigin && page_uri.starts_with(kAppOrigin) &&
                          page_uri.substr(kAppOrigin.size()).starts_with('/');
  if (!own_origin || !window) {
    // Pages of any other origin get nothing from the host, not even its name.
    finish(request, 403, "application/json", app_lib::text::json_quote("the host refuses calls from this origin"), {});
    return;
  }

  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // The raw flag is found anywhere in the URI, before the query is cut off.
  const bool raw = uri.find("?body=raw") != std::string_view::npos;
  uri = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  constexpr std::string_view prefix = "ipc://localhost/";
  // Any other host or scheme gives an empty command, which ends as not found.
  std::string command = uri.starts_with(prefix) ? detail::percent_decode_lossy(uri.substr(prefix.size())) : "";
  std::string body = read_body(request);

  if (command.starts_with("shell:")) {
    // A refused built-in the shell knows, being in the default or ungranted list, reports not
    // allowed for this window; any other name reports not found.
    if (!is_granted(context_.permissions, window->label(), command)) {
      const bool exists = std::ranges::find(default_granted_commands(), command) != default_granted_commands().end() ||
                          std::ranges::find(ungranted_commands(), command) != ungranted_commands().end();
      finish_answer(request, tl::unexpected<std::string>(exists ? command_not_allowed(command, window->label())
                                                                 : command_not_found(command)));
      return;
    }
    // Built-ins are answered within this very request.
    finish_answer(request, run_builtin(*window, context_, command, body));
    return;
  }

  // The request stays open in PendingCall until respond; the callback in the Invocation shares it.
  auto pending = std::make_shared<PendingCall>(request, answers_, command);
  Invocation invocation{command, std::move(body), raw ? BodyKind::Raw : BodyKind::Json, window->label(),
                        [pending](Answer answer) { pending->respond(std::move(answer)); }};
  // The handler returns whether it took the call; with no handler, or when refused, the page is
  // told the command is not found.
  const bool taken = on_command_ && on_command_(std::move(invocation), *this);
  if (!taken) pending->respond(tl::unexpected<std::string>(command_not_found(command)));
}

}  // namespace shell::gtk
