#pragma once

// The web files embedded in the executable, each stored as one Brotli stream,
// and the way the window's requests on the application's own origin are
// answered from them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct AssetEntry {
  std::string_view key;     // "/index.html"
  std::string_view brotli;  // the whole file, compressed
  size_t size = 0;          // its size decompressed: the answer is allocated once, exactly
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// What the generator writes: fixed arrays in read-only data, entries sorted by key.
struct EmbeddedAssets {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" per script file
  std::span<const PageHashes> page_hashes;          // per HTML asset, its script elements
};

class AssetTable {
 public:
  explicit AssetTable(const EmbeddedAssets& data) : data_(&data) {}

  // The file's bytes, decompressed; nothing on a miss or a stream that does not
  // decompress. A key without a leading "/" gets one.
  std::optional<std::string> get(std::string_view key) const;
  // Every key with its stored (compressed) bytes, in table order.
  void iterate(const std::function<void(std::string_view key, std::string_view stored)>& fn) const;
  // The global script hashes and the page's own.
  std::vector<std::string_view> hashes(std::string_view html_key) const;
  size_t size() const { return data_->entries.size(); }

 private:
  const AssetEntry* find(std::string_view key) const;
  const EmbeddedAssets* data_;
};

// One Brotli stream of `size` bytes decompressed, decoded whole; nothing when it
// is not a valid stream of exactly that size.
std::optional<std::string> brotli_decode(std::string_view compressed, size_t size);

struct CspDirective {
  std::string name;
  std::string sources;  // space-separated
  bool operator==(const CspDirective&) const = default;
};
using ContentSecurityPolicy = std::vector<CspDirective>;

std::string csp_text(const ContentSecurityPolicy& policy);
// Parses "a b; c d" back into directives (tests and benchmarks compare by directive).
ContentSecurityPolicy parse_csp(std::string_view text);

// Markers a page may hold where a fresh nonce is wanted.
inline constexpr std::string_view kScriptNoncePlaceholder = "__INKVALE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__INKVALE_STYLE_NONCE__";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> csp;  // for HTML answers
  std::string body;
  std::string served_key;          // empty for the 500 answer
};

// Answers `uri` (a full request address) for a page of `origin` ("app://localhost").
AssetResponse serve_asset(const AssetTable& table, const ContentSecurityPolicy& policy, std::string_view origin,
                          std::string_view uri);

// The pieces of serve_asset, exposed for tests.
namespace detail {
std::string request_path(std::string_view origin, std::string_view uri);
std::string percent_decode_lossy(std::string_view text);
std::string content_type(std::string_view requested_path, std::string_view content);
// Adds hashes and nonces to "script-src" (and nonces to "style-src"); replaces the
// placeholders in `page` with the nonces.
std::string policy_for_page(ContentSecurityPolicy policy, std::span<const std::string_view> hashes, std::string& page);
}  // namespace detail

}  // namespace shell
