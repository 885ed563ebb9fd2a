// The page hashes of a real generated table: for each fixture page, the hashes
// of its script texts as an HTML5 parser builds them, after the script files'.

#include <gtest/gtest.h>

#include <glib.h>

#include <set>

#include "script_pages.h"

namespace {

std::string hash_of(const std::string& text) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), text.size());
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return out;
}

TEST(PageHashes, AreTheHashesOfTheScriptTextsTheParserBuilds) {
  const shell::AssetTable table(fixture::scripts_assets());
  EXPECT_EQ(table.get("/assets/external.js"), script_pages::kExternalScript);
  for (const auto& page : script_pages::pages()) {
    SCOPED_TRACE(page.path);
    std::vector<std::string> expected{hash_of(script_pages::kExternalScript)};
    for (const auto& text : page.texts) expected.push_back(hash_of(text));
    const auto listed = table.hashes(page.path);
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), expected);
  }
}

TEST(PageHashes, EveryPageOfTheFixtureHasItsCase) {
  std::set<std::string> pages, cases;
  shell::AssetTable(fixture::scripts_assets()).iterate([&](std::string_view key, std::string_view) {
    if (key.ends_with(".html")) pages.emplace(key);
  });
  for (const auto& page : script_pages::pages()) cases.insert(page.path);
  EXPECT_EQ(pages, cases);
}

}  // namespace
