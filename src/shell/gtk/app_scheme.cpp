// The "app" scheme: the embedded web files, with the policy on every page.

#include "shell/gtk/app.h"
#include "shell/gtk/response.h"

namespace shell::gtk {

void GtkApp::serve_app(WebKitURISchemeRequest* request) {
  AssetResponse response = serve_asset(assets_, context_.security.csp, kAppOrigin, webkit_uri_scheme_request_get_uri(request));
  const char* type = response.content_type.c_str();
  if (response.csp)
    finish(request, response.status, type, std::move(response.body), {{"Content-Security-Policy", response.csp->c_str()}});
  else
    finish(request, response.status, type, std::move(response.body), {});
}

}  // namespace shell::gtk
