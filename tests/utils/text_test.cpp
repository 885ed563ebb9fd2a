/*
 * Tests the text helpers against fixed byte strings: lossy UTF-8 repair and validation, path
 * quoting, Unicode lowercasing including final sigma and a letter that lengthens, and JSON
 * quoting, including a multi-megabyte text compared with nlohmann::json.
 */
#include "utils/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app_lib::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one replacement
      {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},           // truncated 4-byte sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
  };
  for (const auto& c : cases) {
    // Tracing the input names the failing case, since the loop otherwise reports only the shared
    // line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // A string should count as valid exactly when lossy conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(QuotePath, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  EXPECT_EQ(quote_path("/ws/a.md"), "\"/ws/a.md\"");
  EXPECT_EQ(quote_path("it's \"x\"\\y"), "\"it\\'s \\\"x\\\"\\\\y\"");
  EXPECT_EQ(quote_path("a\tb\nc\x01"), "\"a\\tb\\nc\\u{1}\"");
  EXPECT_EQ(quote_path("bad\xFF\xFE.md"), "\"bad\\xFF\\xFE.md\"");
  EXPECT_EQ(quote_path("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote_path(""), "\"\"");
}

TEST(UnicodeLower, CoversEveryCasedLetterAndFinalSigma) {
  EXPECT_EQ(unicode_lower("ABC"), "abc");
  EXPECT_EQ(unicode_lower("\xC3\x84pfel"), "\xC3\xA4pfel");                          // Äpfel
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");                  // ΟΣ -> ος
  EXPECT_EQ(unicode_lower("..%2F"), "..%2f");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                                 // İ grows
}

TEST(JsonQuote, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_quote("a/b \xC3\xA9"), "\"a/b \xC3\xA9\"");
  EXPECT_EQ(json_quote("\"\\\b\t\n\f\r"), "\"\\\"\\\\\\b\\t\\n\\f\\r\"");
  // The explicit length of 3 keeps the trailing NUL byte in the input instead of ending it there.
  EXPECT_EQ(json_quote(std::string("\x01\x1f\0", 3)), "\"\\u0001\\u001f\\u0000\"");
}

// A document of several megabytes, dense with every kind of escape, quotes
// exactly as an independent serializer does, alone and after earlier text.
TEST(JsonQuote, LargeTextsWithManyEscapesComeOutWhole) {
  std::string text;
  static const char kLine[] = "Line \"quoted\" with\ta tab, a \\ and \x01\x1f\0 caf\xC3\xA9\b\f\r\n";
  // Subtracting one drops only the literal's terminator and keeps the NUL in the middle of the
  // line.
  const std::string line(kLine, sizeof kLine - 1);
  while (text.size() < 6 * 1000 * 1000 + 7) text += line;
  const std::string expected = nlohmann::json(text).dump();
  EXPECT_EQ(json_quote(text), expected);
  std::string out = "[1,";
  // Appending must keep the existing prefix and add exactly the quoted form after it.
  append_json_quoted(out, text);
  EXPECT_EQ(out, "[1," + expected);
}

}  // namespace
}  // namespace app_lib::text
