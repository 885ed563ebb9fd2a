/*
 * Parses the version and URL strings of the fixed configuration and holds the built-in command
 * lists with the check of a window's grant. SemVer::parse and Url::parse give a failure message
 * rather than a partial value when any piece is malformed, and SemVer::text writes a parsed
 * version back in the same form. Nothing is granted unless a grant names the window and the
 * command exactly.
 */
#include "shell/config.h"

#include <algorithm>
#include <charconv>

namespace shell {
namespace {

app_lib::Result<uint64_t> number(std::string_view text, std::string_view what) {
  uint64_t value = 0;
  // Empty text and a leading zero, as in "01", are refused; "0" alone passes.
  if (text.empty() || (text.size() > 1 && text.front() == '0'))
    return app_lib::fail("invalid " + std::string(what) + " version number `" + std::string(text) + "`");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars fails on 64-bit overflow, and the end check refuses trailing characters such as
  // "3a".
  if (ec != std::errc() || end != text.data() + text.size())
    return app_lib::fail("invalid " + std::string(what) + " version number `" + std::string(text) + "`");
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  // Runs to size() inclusive so the last identifier is checked: "rc.1" passes, "rc..1", ".rc" and
  // "rc." do not.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

app_lib::Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata is split off first, so the '-' in "1.0.0+exp-1" is not taken for a pre-release;
  // "1.2.3-rc.1+b.5" gives build "b.5", pre-release "rc.1", core "1.2.3".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!valid_identifiers(v.build)) return app_lib::fail("invalid build metadata in `" + std::string(text) + "`");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (!valid_identifiers(v.pre_release))
      return app_lib::fail("invalid pre-release in `" + std::string(text) + "`");
    text = text.substr(0, dash);
  }
  const size_t a = text.find('.');
  const size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return app_lib::fail("version `" + std::string(text) + "` is not major.minor.patch");
  auto major = number(text.substr(0, a), "major");
  auto minor = number(text.substr(a + 1, b - a - 1), "minor");
  auto patch = number(text.substr(b + 1), "patch");
  // All three parts are parsed first; the first bad one in major, minor, patch order is reported.
  if (!major) return app_lib::fail(major.error());
  if (!minor) return app_lib::fail(minor.error());
  if (!patch) return app_lib::fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

app_lib::Result<Url> Url::parse(std::string_view text) {
  Url url;
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return app_lib::fail("`" + std::string(text) + "` has no scheme");
  url.scheme = text.substr(0, colon);
  for (char c : url.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return app_lib::fail("`" + std::string(text) + "` has an invalid scheme");
  std::string_view rest = text.substr(colon + 3);
  const size_t slash = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, slash);
  url.path = slash < rest.size() ? std::string(rest.substr(slash)) : "/";
  // The port follows the last ':'; uint16_t makes 65536 or more fail, and "host:" fails as empty.
  if (auto port_at = authority.rfind(':'); port_at != std::string_view::npos) {
    uint16_t port = 0;
    auto digits = authority.substr(port_at + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return app_lib::fail("`" + std::string(text) + "` has an invalid port");
    url.port = port;
    authority = authority.substr(0, port_at);
  }
  if (authority.empty()) return app_lib::fail("`" + std::string(text) + "` has no host");
  url.host = authority;
  return url;
}

namespace {

constexpr std::string_view kGranted[] = {
    "shell:app_name",
    "shell:app_version",
    "shell:app_identifier",
    "shell:event_listen",
    "shell:event_unlisten",
    "shell:window_title",
    "shell:window_inner_size",
    "shell:window_outer_size",
    "shell:window_inner_position",
    "shell:window_outer_position",
    "shell:window_scale_factor",
    "shell:window_is_maximized",
    "shell:window_is_minimized",
    "shell:window_is_fullscreen",
    "shell:window_is_focused",
    "shell:window_is_visible",
    "shell:window_is_resizable",
    "shell:window_is_decorated",
    "shell:window_theme",
};

constexpr std::string_view kUngranted[] = {
    "shell:window_set_title",
    "shell:window_set_size",
    "shell:window_set_position",
    "shell:window_close",
};

}  // namespace

std::span<const std::string_view> default_granted_commands() { return kGranted; }
std::span<const std::string_view> ungranted_commands() { return kUngranted; }

// With no grants, or none naming this exact window label, nothing is granted.
bool is_granted(const Permissions& permissions, std::string_view window, std::string_view command) {
  return std::any_of(permissions.grants.begin(), permissions.grants.end(), [&](const Grant& grant) {
    return grant.window == window &&
           std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end();
  });
}

}  // namespace shell
