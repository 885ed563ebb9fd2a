// The page hashes of a real generated table: for each fixture page, the hashes
// of its script texts as an HTML5 parser builds them, after the script files'.

#include <gtest/gtest.h>

#include <set>

#include "csp_hash.h"
#include "script_pages.h"

namespace {

using test::csp_hash;

TEST(PageHashes, AreTheHashesOfTheScriptTextsTheParserBuilds) {
  const shell::AssetTable table(fixture::scripts_assets());
  EXPECT_EQ(table.get("/assets/external.js"), script_pages::kExternalScript);
  for (const auto& page : script_pages::pages()) {
    SCOPED_TRACE(page.path);
    std::vector<std::string> expected{csp_hash(script_pages::kExternalScript)};
    for (const auto& text : page.texts) expected.push_back(csp_hash(text));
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
