// The fixture pages of fixtures/scripts in the real window: every script the
// generator listed runs, with the text the generator hashed, and an inline
// script whose hash is not listed is blocked.

#include <gtest/gtest.h>

#include "gui.h"
#include "script_pages.h"

namespace {

using nlohmann::json;

// Reads what the page's scripts did, then adds two inline scripts the same way:
// a copy of the page's first inline script (its hash is listed, so it runs) and
// one whose hash is not listed (blocked, with a report).
constexpr const char* kProbe = R"js(
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
  const scripts = [...document.querySelectorAll('script')];
  const texts = scripts.map((s) => s.textContent);
  const ran = [...(window.ran || [])];
  const add = (text) => { const s = document.createElement('script'); s.text = text; document.head.append(s); };
  add(scripts.find((s) => !s.hasAttribute('src')).textContent);
  add("(window.ran ||= []).push('unlisted');");
  const end = Date.now() + 5000;
  while (violations.length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  return {texts, ran, rerun: (window.ran || []).slice(ran.length),
          blocked: violations.length > 0 && violations.every((d) => d.startsWith('script-src'))};
)js";

TEST(ScriptPages, RunTheirListedScriptsAndBlockAnUnlistedOne) {
  gui::Options options;
  options.assets = &fixture::scripts_assets();
  gui::run_app(options, [](gui::Page& page) {
    ASSERT_TRUE(page.wait_for("document.readyState === 'complete'"));
    for (const auto& c : script_pages::pages()) {
      SCOPED_TRACE(c.path);
      const std::string path = json(c.path).dump();
      // The mark tells the page that is left from the one loaded, also when both have the same address.
      ASSERT_TRUE(page.js("window.leaving = true; setTimeout(() => location.assign(" + path + "), 0); return true;"));
      ASSERT_TRUE(page.wait_for("!window.leaving && location.pathname === " + path +
                                " && document.readyState === 'complete'"));
      auto seen = page.js(kProbe);
      ASSERT_TRUE(seen) << seen.error();
      EXPECT_EQ(*seen, json({{"texts", c.texts}, {"ran", c.ran}, {"rerun", c.rerun}, {"blocked", true}}))
          << seen->dump();
    }
  });
}

}  // namespace
