/*
 * Answers requests on the application's own origin from a sorted table of Brotli-compressed files
 * built into the executable. serve_asset turns the request address into a relative path and tries
 * it and three fallbacks through AssetTable::get. get finds the entry by binary search and
 * decompresses it in one shot into a buffer of the recorded size. The content type comes from the
 * bytes' leading signature, else from the path's extension. HTML answers also get a policy: nonce
 * placeholders in the page are replaced by fresh numbers, and those nonces plus the script hashes
 * are added to a copy of the configured policy.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include <brotli/decode.h>

#include "utils/text.h"

namespace shell {

// `decoded` goes in as the buffer's capacity and comes back as the bytes written; a failing
// stream, or one ending short of `size`, gives nothing, so no caller sees a partly filled buffer.
std::optional<std::string> brotli_decode(std::string_view compressed, size_t size) {
  std::string out(size, '\0');
  size_t decoded = size;
  // One shot into a buffer of the final size: no ring buffer, no growth.
  if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return std::nullopt;
  return out;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Stored keys start with '/', so "index.html" is looked up as "/index.html"; `normalized` lives
  // outside the branch because `key` then views it until the search ends.
  std::string normalized;
  if (!key.starts_with('/')) {
    normalized.reserve(key.size() + 1);
    normalized += '/';
    normalized += key;
    key = normalized;
  }
  const auto entries = data_->entries;
  // Binary search, valid only because entries are sorted by key; the equality test below rejects
  // the near miss lower_bound may land on.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  // A stream that does not decompress to its recorded size reads as a miss, like an absent key.
  return brotli_decode(entry->brotli, entry->size);
}

void AssetTable::iterate(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& entry : data_->entries) fn(entry.key, entry.brotli);
}

std::vector<std::string_view> AssetTable::hashes(std::string_view html_key) const {
  // Global hashes first, then those of every page entry whose key equals html_key exactly, leading
  // '/' included; any other key gets only the globals.
  std::vector<std::string_view> out(data_->script_hashes.begin(), data_->script_hashes.end());
  for (const auto& page : data_->page_hashes)
    if (page.key == html_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

// A directive with no sources is written as its bare name: [{default-src, 'self'},
// {upgrade-insecure-requests, ""}] gives "default-src 'self'; upgrade-insecure-requests".
std::string csp_text(const ContentSecurityPolicy& policy) {
  std::string out;
  for (const auto& directive : policy) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    if (!directive.sources.empty()) {
      out += ' ';
      out += directive.sources;
    }
  }
  return out;
}

ContentSecurityPolicy parse_csp(std::string_view text) {
  ContentSecurityPolicy out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  while (!text.empty()) {
    // Each ';'-separated part is trimmed and split at its first space, so " img-src data: blob: "
    // gives name "img-src" and sources "data: blob:"; empty parts, as after a trailing ';', are
    // skipped.
    const size_t end = std::min(text.find(';'), text.size());
    std::string_view part = trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (part.empty()) continue;
    // With no space the whole part is the name and the sources are empty.
    const size_t space = std::min(part.find(' '), part.size());
    out.push_back({std::string(part.substr(0, space)), std::string(trim(part.substr(space)))});
  }
  return out;
}

namespace detail {

// Only '%' followed by two hex digits of either case becomes a byte; any other '%' stays, and the
// result then goes through utf8_lossy because decoded bytes need not be valid UTF-8.
std::string percent_decode_lossy(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // E.g. "%2F" gives 2*16 + 15 = 47, the byte '/'.
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return app_lib::text::utf8_lossy(bytes);
}

std::string request_path(std::string_view origin, std::string_view uri) {
  uri = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  std::string_view path;
  // An address on another origin leaves the path empty and is answered as index.html.
  if (uri.starts_with(origin)) path = uri.substr(origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

namespace {

// Only `text` is upper-cased, so each prefix passed in must already be upper case, as the tag
// table is.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool looks_like_html(std::string_view content) {
  size_t i = 0;
  // After leading whitespace, a known tag in any case counts only if '>' or a space follows it, so
  // "<Body>" matches but "<bold" does not.
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                content[i] == '\r' || content[i] == '\f'))
    ++i;
  content.remove_prefix(i);
  static constexpr std::array<std::string_view, 17> tags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto tag : tags) {
    if (!starts_with_ci(content, tag)) continue;
    if (content.size() > tag.size() && (content[tag.size()] == '>' || content[tag.size()] == ' ')) return true;
  }
  return false;
}

// HTML is tested before the fixed signatures; with no match the caller falls back to the
// extension.
std::optional<std::string_view> sniff(std::string_view c) {
  auto has = [&](std::string_view magic) { return c.starts_with(magic); };
  using namespace std::string_view_literals;
  if (looks_like_html(c)) return "text/html";
  if (has("wOFF") || has("wOF2")) return "application/font-woff";
  if (has("\x00\x01\x00\x00\x00"sv) || has("OTTO")) return "application/font-sfnt";
  if (has("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  // Images and binaries the extension table has no row for would otherwise go out as HTML.
  if (has("\x89PNG\r\n\x1a\n")) return "image/png";
  if (has("\xff\xd8\xff")) return "image/jpeg";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  // The length check comes first because "WEBP" sits at bytes 8 to 11.
  if (c.size() >= 12 && has("RIFF") && c.substr(8, 4) == "WEBP") return "image/webp";
  if (has("\x00" "asm"sv)) return "application/wasm";
  return std::nullopt;
}

std::string_view by_extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  // Without a dot the whole path is compared as the extension; the match is case-sensitive.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {"css", "text/css"},          {"less", "text/css"},
      {"sass", "text/css"},         {"styl", "text/css"},
      {"csv", "text/csv"},          {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"json", "application/json"},
      {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},   {"svg", "image/svg+xml"},
      {"txt", "text/plain"},        {"bin", "application/octet-stream"},
  };
  for (const auto& row : rows)
    if (row.ext == ext) return row.type;
  // Unknown extensions and extensionless paths are sent as HTML.
  return "text/html";
}

std::string fresh_nonce() {
  // One generator per thread, seeded once from std::random_device; each nonce is the decimal text
  // of its next 64-bit value.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::to_string(generator());
}

// Replaces every `placeholder` in `page` by a nonce of its own and lists the nonces.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(fresh_nonce());
    page.replace(at, placeholder.size(), nonces.back());
    // Searching resumes after the inserted nonce, so its digits are never rescanned and each
    // placeholder gets a separately drawn nonce.
    at += nonces.back().size();
  }
  return nonces;
}

void add_sources(ContentSecurityPolicy& policy, std::string_view name, const std::vector<std::string>& nonces,
                 std::span<const std::string_view> hashes) {
  // Nothing to add leaves the policy untouched, without even 'self'.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const auto& d) { return d.name == name; });
  if (it == policy.end()) it = policy.insert(policy.end(), CspDirective{std::string(name), ""});
  auto& sources = it->sources;
  auto append = [&](std::string_view source) {
    if (!sources.empty()) sources += ' ';
    sources += source;
  };
  bool has_self = false;
  // 'self' is matched as a whole token and added once: sources "https:" with nonce 42 and hash
  // 'sha256-x' become "https: 'self' 'nonce-42' 'sha256-x'".
  for (size_t pos = 0; pos < sources.size();) {
    size_t end = std::min(sources.find(' ', pos), sources.size());
    if (std::string_view(sources).substr(pos, end - pos) == "'self'") has_self = true;
    pos = end + 1;
  }
  if (!has_self) append("'self'");
  for (const auto& nonce : nonces) append("'nonce-" + nonce + "'");
  for (auto hash : hashes) append(hash);
}

}  // namespace

std::string content_type(std::string_view requested_path, std::string_view content) {
  // SVG is typed by extension only, even when it opens with a comment the HTML test would accept.
  if (!requested_path.ends_with(".svg"))
    if (auto sniffed = sniff(content)) return std::string(*sniffed);
  return std::string(by_extension(requested_path));
}

std::string policy_for_page(ContentSecurityPolicy policy, std::span<const std::string_view> hashes,
                            std::string& page) {
  // `policy` is a copy, so the configured one never changes; placeholders are replaced first
  // because the nonces exist only once they are in the page.
  const auto script_nonces = replace_placeholders(page, kScriptNoncePlaceholder);
  const auto style_nonces = replace_placeholders(page, kStyleNoncePlaceholder);
  add_sources(policy, "script-src", script_nonces, hashes);
  add_sources(policy, "style-src", style_nonces, {});
  return csp_text(policy);
}

}  // namespace detail

AssetResponse serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy, std::string_view origin,
                          std::string_view uri) {
  const std::string path = detail::request_path(origin, uri);
  AssetResponse response;
  // Path "docs" tries "docs", "docs.html", "docs/index.html", then "index.html", so any path that
  // matches no file gets the start page.
  for (std::string key : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (auto bytes = table.get(key)) {
      response.body = std::move(*bytes);
      // Written with a leading '/', the form hashes() compares page keys against.
      response.served_key = key.starts_with('/') ? key : "/" + key;
      break;
    }
  }
  // Reached only when every candidate, index.html included, is missing or fails to decompress.
  if (response.served_key.empty()) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "Asset `" + path + "` not found";
    return response;
  }
  // Typed by the requested path, not the served key: "docs" served from "docs.html" is sniffed or
  // else gets the HTML default.
  response.content_type = detail::content_type(path, response.body);
  if (response.served_key.ends_with(".html")) {
    const auto hashes = table.hashes(response.served_key);
    response.csp = detail::policy_for_page(policy, hashes, response.body);
  }
  return response;
}

}  // namespace shell
