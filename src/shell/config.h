#pragma once

// The fixed configuration the shell is built from: identity, windows, security,
// permissions, packaging and the embedded assets. Plain data, no GUI types.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "utils/result.h"

namespace shell {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  static app_lib::Result<SemVer> parse(std::string_view text);
  std::string text() const;
};

struct Url {
  std::string scheme, host;
  std::optional<uint16_t> port;
  std::string path;
  static app_lib::Result<Url> parse(std::string_view text);
};

struct Identity {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string package_name, package_version;
};

// Settings left out here keep the platform's own default.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // of the embedded assets
  std::string title;
  double width = 800, height = 600;  // logical pixels, the inner size
  bool center = false;
  bool create = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true;
  bool drag_drop = true;
  bool incognito = false;  // false: the web view's storage persists in the per-user data folder
  bool zoom_hotkeys = false;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool devtools = false;
  std::optional<std::string> theme;  // none: follow the system
};

struct SecurityConfig {
  ContentSecurityPolicy csp;
  bool forbid_policy_rewriting = false;
  bool freeze_prototype = false;
  bool isolated_bridge = false;
  bool publish_shell_library = false;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;  // width * height * 4 bytes
};

struct PackageConfig {
  std::vector<std::string> icons;
};

// Which built-in shell commands a window may call, and from where: only the
// application's own origin is ever granted anything.
struct Grant {
  std::string window;
  std::vector<std::string> commands;
};

struct Permissions {
  std::vector<Grant> grants;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  PackageConfig package;
  Icon window_icon;
  Permissions permissions;
  const EmbeddedAssets* assets = nullptr;
};

// The built-in shell commands: the default grant, and those outside it.
std::span<const std::string_view> default_granted_commands();
std::span<const std::string_view> ungranted_commands();

// Whether the page of window `window` on the application's own origin may call `command`.
bool is_granted(const Permissions& permissions, std::string_view window, std::string_view command);

}  // namespace shell
