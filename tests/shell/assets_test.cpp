// The embedded asset table and the answers the window gets from it, on the
// fixture site generated at build time.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "csp_hash.h"
#include "shell/assets.h"
#include "support/temp_dir.h"

namespace fixture {
// Declared only; the tests take the fixture site's embedded table from it and compare each entry
// against the plain files under kSite.
const shell::EmbeddedAssets& site_assets();
}

namespace {

using shell::AssetTable;

// Directory of the fixture site on disk; site_file reads from it the plain bytes that each table
// entry must decode to.
const std::string kSite = INKVALE_FIXTURE_SITE;
// A small policy whose script-src holds only 'unsafe-inline', so the tests can see exactly what
// serving a page adds to it.
const shell::ContentSecurityPolicy kPolicy = {
    {"default-src", "'self' ipc:"}, {"script-src", "'unsafe-inline'"}, {"style-src", "'self'"}};

std::string site_file(const std::string& relative) { return test::read_file(kSite + "/" + relative); }

using test::csp_hash;

// Brotli-compresses at quality 5 with the default window to build hand-made entries; size goes in
// as the buffer capacity and comes back as the compressed length, which the resize then keeps.
std::string compress(const std::string& bytes) {
  // The worst-case bound plus a little slack, so the encoder has room even for input that does not
  // compress.
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Answers the sources of the named directive, or "<absent>", so a missing directive fails the
// comparison visibly instead of matching an empty string.
std::string directive(const std::string& csp, const std::string& name) {
  for (const auto& d : shell::parse_csp(csp))
    if (d.name == name) return d.sources;
  return "<absent>";
}

TEST(AssetTable, HoldsEveryFileCompressedAndAnswersItDecompressed) {
  const AssetTable table(fixture::site_assets());
  std::vector<std::string> keys;
  table.iterate([&](std::string_view key, std::string_view stored) {
    keys.emplace_back(key);
    // Keys begin with "/", which is dropped here to form the path under kSite.
    const auto plain = site_file(std::string(key.substr(1)));
    EXPECT_EQ(shell::brotli_decode(stored, plain.size()), plain) << key;
    // Decoding wants the exact plain size: asking for one byte more gives nullopt, so the stored
    // length is checked exactly, not as a bound.
    EXPECT_EQ(shell::brotli_decode(stored, plain.size() + 1), std::nullopt) << key;
    EXPECT_NE(stored, plain) << key;
  });
  // The fixture site holds 16 files, and iteration visits them in sorted key order.
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(table.get("/index.html"), site_file("index.html"));
  EXPECT_EQ(table.get("index.html"), site_file("index.html"));  // the leading "/" is added
  EXPECT_EQ(table.get("/with space.txt"), site_file("with space.txt"));
  EXPECT_EQ(table.get("/missing.html"), std::nullopt);
  // Lookup is exact and case-sensitive: no case folding and no completion of a shorter extension.
  EXPECT_EQ(table.get("/INDEX.HTML"), std::nullopt);
  EXPECT_EQ(table.get("/index.htm"), std::nullopt);
}

TEST(AssetTable, HashesEveryScriptFileAndEachPagesScriptElements) {
  const AssetTable table(fixture::site_assets());
  const std::string module = csp_hash(site_file("assets/app.js"));
  const auto index = table.hashes("/index.html");
  // The module and the page's inline script, and the empty text of its <script src>.
  EXPECT_EQ(index, (std::vector<std::string_view>{module, csp_hash("window.inlineWithHashRan = true;"), csp_hash("")}));
  // 53 is the length of a quoted sha256 source: 'sha256- (8 characters), 44 base64 characters and
  // the closing quote.
  for (auto h : index) EXPECT_EQ(h.size(), 53u);
  // This page references only the module, so its list holds that one hash.
  EXPECT_EQ(table.hashes("/page.html"), std::vector<std::string_view>{module});
}

TEST(AssetTable, AStreamThatDoesNotDecompressCountsAsMissing) {
  const std::string page = "<!doctype html><p>fallback</p>", script = "a longer text that makes a longer stream";
  const std::string good = compress(page);
  // Only the first five bytes of a valid stream, so decoding fails partway through.
  const std::string truncated = compress(script).substr(0, 5);
  const shell::AssetEntry entries[] = {{"/broken.js", truncated, script.size()},
                                       {"/index.html", good, page.size()}};
  const shell::EmbeddedAssets data{entries, {}, {}};
  const AssetTable table(data);
  // A stream that fails to decode reads as absent, as though its key were not in the table.
  EXPECT_EQ(table.get("/broken.js"), std::nullopt);
  // Serving it therefore takes the same fallback as an unknown path, the index page, and the type
  // follows the served key rather than the requested one.
  const auto response = shell::serve_asset(table, kPolicy, "app://localhost", "app://localhost/broken.js");
  EXPECT_EQ(response.served_key, "/index.html");
  EXPECT_EQ(response.body, "<!doctype html><p>fallback</p>");
  EXPECT_EQ(response.content_type, "text/html");
}

TEST(ServeAsset, WithoutAnIndexAnswers500) {
  const std::string css = compress("p{}");
  const shell::AssetEntry entries[] = {{"/a.css", css, 3}};
  const shell::EmbeddedAssets data{entries, {}, {}};
  // With no /index.html to fall back on, the answer is a plain-text 500 without a policy, naming
  // the path with its slashes trimmed: "/nope/" becomes `nope`.
  const auto response = shell::serve_asset(AssetTable(data), kPolicy, "app://localhost", "app://localhost/nope/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(response.body, "Asset `nope` not found");
  EXPECT_FALSE(response.csp);
}

TEST(ServeAsset, LooksUpFallsBackAndTypes) {
  const AssetTable table(fixture::site_assets());
  struct Case {
    std::string uri, served, type;
  } cases[] = {
      {"app://localhost/", "/index.html", "text/html"},
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/index.html", "/index.html", "text/html"},
      {"app://localhost/workspace/doc-1/edit", "/index.html", "text/html"},  // an application route
      {"app://localhost/assets/missing-abc123.js", "/index.html", "text/html"},  // content before extension
      {"app://localhost/missing.svg", "/index.html", "image/svg+xml"},  // content never examined
      {"app://localhost/assets/app.js?v=3#top", "/assets/app.js", "text/javascript"},
      {"app://localhost/assets/app.js#top", "/assets/app.js", "text/javascript"},
      {"app://localhost/page", "/page.html", "text/html"},
      {"app://localhost/about/", "/about/index.html", "text/html"},
      {"app://localhost/about", "/about/index.html", "text/html"},
      {"app://localhost/assets/", "/index.html", "text/html"},
      {"app://localhost/with%20space.txt", "/with space.txt", "text/plain"},
      {"app://localhost/a%2Fb.txt", "/a/b.txt", "text/plain"},
      {"app://localhost/%61ssets/app.css", "/assets/app.css", "text/css"},
      {"app://localhost/data.json", "/data.json", "application/json"},
      {"app://localhost/html-in.txt", "/html-in.txt", "text/html"},  // leading bytes decide
      {"app://localhost/font.woff2", "/font.woff2", "application/font-woff"},
      {"app://localhost/font.ttf", "/font.ttf", "application/font-sfnt"},
      {"app://localhost/icon.ico", "/icon.ico", "image/vnd.microsoft.icon"},
      {"app://localhost/image.svg", "/image.svg", "image/svg+xml"},
      {"app://localhost/README", "/README", "text/html"},  // no dot: the whole path is the extension
      {"https://elsewhere.example/data.json", "/index.html", "text/html"},  // not our origin: the empty path
      {"app://localhost/og-image.png", "/index.html", "text/html"},
  };
  // Each case also compares the body with the file on disk, so a wrong fallback cannot pass on its
  // type alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto response = shell::serve_asset(table, kPolicy, "app://localhost", c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.served_key, c.served);
    EXPECT_EQ(response.content_type, c.type);
    EXPECT_EQ(response.body, site_file(c.served.substr(1)));
    // Whether a policy is attached is decided by the served key, so the svg request that falls
    // back to index.html gets one.
    EXPECT_EQ(response.csp.has_value(), c.served.ends_with(".html"));
  }
}

TEST(ServeAsset, ContentTypeByExtensionWhenTheBytesSayNothing) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"a.css", "text/css"},   {"a.less", "text/css"},         {"a.sass", "text/css"},
      {"a.styl", "text/css"},  {"a.csv", "text/csv"},          {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"}, {"a.js", "text/javascript"}, {"a.mjs", "text/javascript"},
      {"a.json", "application/json"},        {"a.jsonld", "application/ld+json"}, {"a.mp4", "video/mp4"},
      {"a.rtf", "application/rtf"},          {"a.svg", "image/svg+xml"},  {"a.txt", "text/plain"},
      {"a.bin", "application/octet-stream"}, {"a.wasm.gz", "text/html"},   {"a.JS", "text/html"},
  };
  // Extensions match exactly and case-sensitively; unknown ones, such as the double extension
  // .wasm.gz and the upper-case .JS, end as text/html, while .bin is known.
  for (const auto& c : cases) EXPECT_EQ(shell::detail::content_type(c.path, "just text"), c.type) << c.path;
  // Bytes that identify a format win, except for ".svg".
  using namespace std::string_literals;
  // Leading white space is skipped before a recognised marker, and an HTML start outranks the .js
  // extension.
  EXPECT_EQ(shell::detail::content_type("x.js", "  <!DOCTYPE html>"), "text/html");
  EXPECT_EQ(shell::detail::content_type("x.js", "<div>"), "text/html");
  // A tag counts only when its name ends right at the bracket, so "<divx>" leaves the extension in
  // charge.
  EXPECT_EQ(shell::detail::content_type("x.js", "<divx>"), "text/javascript");
  EXPECT_EQ(shell::detail::content_type("x.svg", "<html>"), "image/svg+xml");
  // Leading bytes that identify an image win over the .bin extension.
  EXPECT_EQ(shell::detail::content_type("x.bin", "\x89PNG\r\n\x1a\n...."s), "image/png");
  EXPECT_EQ(shell::detail::content_type("x.json", "true"), "application/json");
}

TEST(ServeAsset, TheHtmlPolicyCarriesTheHashesAndKeepsTheOtherDirectives) {
  const AssetTable table(fixture::site_assets());
  const auto response = shell::serve_asset(table, kPolicy, "app://localhost", "app://localhost/");
  ASSERT_TRUE(response.csp);
  // The served script-src keeps the configured sources, then adds 'self', then each of the page's
  // hashes in table order.
  std::string expected = "'unsafe-inline' 'self'";
  for (auto h : table.hashes("/index.html")) expected += " " + std::string(h);
  EXPECT_EQ(directive(*response.csp, "script-src"), expected);
  EXPECT_EQ(directive(*response.csp, "default-src"), "'self' ipc:");
  EXPECT_EQ(directive(*response.csp, "style-src"), "'self'");  // no style hashes, no placeholders
}

TEST(ServeAsset, NoncePlaceholdersGetFreshNoncesInPageAndPolicy) {
  const AssetTable table(fixture::site_assets());
  const auto first = shell::serve_asset(table, kPolicy, "app://localhost", "app://localhost/nonce.html");
  const auto second = shell::serve_asset(table, kPolicy, "app://localhost", "app://localhost/nonce.html");
  ASSERT_TRUE(first.csp);
  // No placeholder text is left in the served page.
  EXPECT_EQ(first.body.find(shell::kScriptNoncePlaceholder), std::string::npos);
  std::vector<std::string> nonces;
  // Scans each nonce=" attribute: 7 is that marker's length, and the value runs up to the next
  // quote.
  for (size_t at = 0; (at = first.body.find("nonce=\"", at)) != std::string::npos; at += 7)
    nonces.push_back(first.body.substr(at + 7, first.body.find('"', at + 7) - at - 7));
  ASSERT_EQ(nonces.size(), 2u);
  // Each placeholder gets its own nonce, and every one must also appear in script-src as a quoted
  // 'nonce-' source.
  EXPECT_NE(nonces[0], nonces[1]);
  const std::string script_src = directive(*first.csp, "script-src");
  for (const auto& n : nonces) EXPECT_NE(script_src.find("'nonce-" + n + "'"), std::string::npos) << script_src;
  // A second request for the same page gives different bytes, since nonces are drawn anew for each
  // response.
  EXPECT_NE(first.body, second.body);
}

TEST(ServeAsset, PolicyWithoutScriptSrcGainsOne) {
  std::string page = "<p>";
  const std::string_view hashes[] = {"'sha256-x'"};
  // With no script-src in the policy, one is appended holding 'self' followed by the hashes.
  const auto text = shell::detail::policy_for_page({{"default-src", "'self'"}}, hashes, page);
  EXPECT_EQ(text, "default-src 'self'; script-src 'self' 'sha256-x'");
  // Without hashes nothing is appended, and the policy text stays as given.
  EXPECT_EQ(shell::detail::policy_for_page({{"default-src", "'self'"}}, {}, page), "default-src 'self'");
}

TEST(ServeAsset, PercentDecodingReplacesInvalidUtf8) {
  // Lower-case hex decodes as well, and an encoded slash becomes a plain slash.
  EXPECT_EQ(shell::detail::percent_decode_lossy("a%20b%2fc"), "a b/c");
  // A byte that cannot begin valid UTF-8 becomes U+FFFD, while a valid three-byte sequence decodes
  // unchanged.
  EXPECT_EQ(shell::detail::percent_decode_lossy("%ff%e2%82%ac"), "\xEF\xBF\xBD€");
  // A lone % at the end, or one followed by non-hex characters, is copied literally.
  EXPECT_EQ(shell::detail::percent_decode_lossy("100%"), "100%");
  EXPECT_EQ(shell::detail::percent_decode_lossy("%zz"), "%zz");
}

}  // namespace
