/*
 * Builds the application's fixed shell configuration. It sets the identity from the product name
 * and version, and one centred 1400×900 window labelled "main" that loads index.html. It adds the
 * content-security policy, the icon list, the development address and the default command grant
 * for that window. make_app_context keeps only a pointer to the caller's embedded files;
 * build_app_context passes the generated ones.
 */
#include "lib/context.h"

namespace app_lib {
namespace generated {
const shell::EmbeddedAssets& web_assets();
shell::Icon window_icon();
}  // namespace generated

shell::ContentSecurityPolicy content_security_policy() {
  // CSP admits a wildcard only as the leftmost label, so the API-gateway hosts
  // (endpoint and region both variable) are admitted over WSS by the AWS main
  // domain; over HTTPS the main-domain source already covers them.
  return {
      {"form-action", "'self'"},
      {"script-src", "'self' 'unsafe-inline' 'unsafe-eval'"},
      {"img-src", "'self' asset: data: blob: https:"},
      {"style-src", "'self' 'unsafe-inline' https://fonts.googleapis.com"},
      {"connect-src",
       "'self' ipc: http://localhost:* https://localhost:* ws://localhost:* wss://localhost:* "
       "https://*.amazonaws.com https://*.cloudfront.net wss://*.amazonaws.com"},
      {"media-src", "'self' asset: data: blob:"},
      {"default-src", "'self' ipc: asset:"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"font-src", "'self' https://fonts.gstatic.com data:"},
      {"frame-src", "'self'"},
  };
}

Result<shell::AppContext> make_app_context(const shell::EmbeddedAssets& assets) {
  // Parsing the two fixed texts, version and development address, is the only way this function
  // fails; each error quotes the bad text.
  auto version = shell::SemVer::parse(kVersion);
  if (!version) return fail("invalid version `" + std::string(kVersion) + "`: " + version.error());
  auto dev_url = shell::Url::parse("http://localhost:5173/");
  if (!dev_url) return fail("invalid development address: " + dev_url.error());

  shell::AppContext context;
  // The product name fills both name slots, and the raw version text sits beside the parsed one.
  context.identity = {kProductName, *version, INKVALE_APP_IDENTIFIER, kProductName, kVersion};

  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kWindowTitle;
  main.width = 1400;
  main.height = 900;
  main.center = true;
  main.create = true;
  context.windows.push_back(std::move(main));

  context.security.csp = content_security_policy();
  // The development address is paired with the web folder fixed at build time.
  context.build = {*dev_url, INKVALE_WEB_DIR};
  context.package.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
  context.window_icon = generated::window_icon();

  shell::Grant grant{"main", {}};
  // The grant is keyed by window label, so it must match main.label above or the window gets no
  // commands.
  for (auto command : shell::default_granted_commands()) grant.commands.emplace_back(command);
  context.permissions.grants.push_back(std::move(grant));

  // Only a pointer is stored: the assets must outlive this context and the app built from it.
  context.assets = &assets;
  return context;
}

Result<shell::AppContext> build_app_context() { return make_app_context(generated::web_assets()); }

}  // namespace app_lib
