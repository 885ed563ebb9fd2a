/*
 * Builds WebKit scheme responses. finish hands the body to GBytes without copying: the string
 * moves to the heap and the bytes' free function deletes it when WebKit drops the stream.
 * finish_answer turns an Answer into 200 JSON, or into 400 with the error as a JSON string, both
 * allowing the app origin through Access-Control-Allow-Origin.
 */
#include "shell/gtk/response.h"

#include <libsoup/soup.h>

#include "utils/text.h"

namespace shell::gtk {

void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, std::string body,
            std::initializer_list<Header> headers) {
  // Read before the move empties `body`.
  const gsize size = body.size();
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // The reason phrase comes from libsoup for the status.
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, content_type);
  // Headers set here replace the response's own, the content type among them.
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Content-Type is added again here because the list set below replaces the response's own
  // headers.
  soup_message_headers_append(list, "Content-Type", content_type);
  for (const Header& header : headers) soup_message_headers_append(list, header.name, header.value);
  webkit_uri_scheme_response_set_http_headers(response, list);  // takes the list
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_answer(WebKitURISchemeRequest* request, Answer answer) {
  // Static so the c_str pointer held by the header list stays valid.
  static const std::string origin(kAppOrigin);
  const std::initializer_list<Header> cors = {{"Access-Control-Allow-Origin", origin.c_str()}};
  if (answer)
    finish(request, 200, "application/json", std::move(*answer), cors);
  else
    finish(request, 400, "application/json", app_lib::text::json_quote(app_lib::text::utf8_lossy(answer.error())), cors);
}

}  // namespace shell::gtk
