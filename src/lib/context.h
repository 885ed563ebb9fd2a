#pragma once

// The application's fixed configuration: identity, the window "main", the
// content-security policy, permissions, packaging and the embedded web files.

#include "shell/config.h"
#include "utils/result.h"

namespace app_lib {

inline constexpr const char* kProductName = "Inkvale";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kWindowTitle = "Inkvale - Markdown, mind maps and slides";

// The context of this build, over the web files embedded from INKVALE_WEB_DIR.
// It fails only when a fixed text of the build (version, address) is malformed.
Result<shell::AppContext> build_app_context();

// The same context over other embedded files (tests build hosts on fixture pages).
Result<shell::AppContext> make_app_context(const shell::EmbeddedAssets& assets);

// The eleven directives, in the order the context lists them.
shell::ContentSecurityPolicy content_security_policy();

}  // namespace app_lib
