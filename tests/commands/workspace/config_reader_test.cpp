/*
 * Tests the config_json reader and writer directly, without commands or files. read_text parses
 * text for a given Version into a Record, and its errors give the message plus the line and column
 * where reading stopped. read_value applies the same rules to an already parsed nlohmann::json and
 * gives no position. write_file_text produces the indented file layout and can fail, while
 * write_compact produces the one-line form. Written text is checked to read back to the same
 * Record.
 */
#include "commands/workspace/config_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using app_lib::commands::workspace::config_json::read_text;
using app_lib::commands::workspace::config_json::read_value;
using app_lib::commands::workspace::config_json::Record;
using app_lib::commands::workspace::config_json::Version;
using app_lib::commands::workspace::config_json::write_compact;
using app_lib::commands::workspace::config_json::write_file_text;

// A text that must read, under the given version, into exactly this record. Version-1 records
// leave created_at and updated_at empty.
struct Accepted {
  std::string text;
  Version version;
  Record record;
};

TEST(ConfigReader, AcceptsObjectsAndArraysOfEitherVersion) {
  const Accepted cases[] = {
      {R"({"workspace_path":"/w","recent_files":[]})", Version::V1, {"/w", {}, std::nullopt, "", ""}},
      {R"({"recent_files":["a","b"],"last_opened":"a","workspace_path":"/w"})", Version::V1,
       {"/w", {"a", "b"}, "a", "", ""}},
      {R"({"workspace_path":"/w","recent_files":[],"last_opened":null})", Version::V1, {"/w", {}, std::nullopt, "", ""}},
      // Unknown keys are skipped whatever they hold, and may repeat.
      {R"({"x":{"a":[1,-2.5e3,true,false,null,{"b":"c"}]},"x":0,"workspace_path":"/w","Workspace_Path":1,"recent_files":[]})",
       Version::V1, {"/w", {}, std::nullopt, "", ""}},
      // The version-2 fields are unknown keys to version 1.
      {R"({"workspace_path":"/w","recent_files":[],"created_at":5})", Version::V1, {"/w", {}, std::nullopt, "", ""}},
      {" \t\r\n[\"/w\", [\"a\"], null] \n", Version::V1, {"/w", {"a"}, std::nullopt, "", ""}},
      {R"(["/w",[],"b"])", Version::V1, {"/w", {}, "b", "", ""}},
      {"{\n  \"workspace_path\": \"/w\",\n  \"recent_files\": [],\n  \"last_opened\": null,\n  \"created_at\": \"c\",\n"
       "  \"updated_at\": \"u\"\n}",
       Version::V2, {"/w", {}, std::nullopt, "c", "u"}},
      {R"({"workspace_path":"/w","recent_files":[],"created_at":"c","updated_at":"u"})", Version::V2,
       {"/w", {}, std::nullopt, "c", "u"}},
      {R"(["/w",["p"],"p","c","u"])", Version::V2, {"/w", {"p"}, "p", "c", "u"}},
      {R"({"workspace_path":"\"\\\/\b\f\n\r\t\u00e9\u0000\ud83d\ude00 é","recent_files":[]})", Version::V1,
       {std::string("\"\\/\b\f\n\r\t\xc3\xa9\0\xf0\x9f\x98\x80 \xc3\xa9", 18), {}, std::nullopt, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text, c.version);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.record);
  }
}

// A text that must fail under the given version with exactly this message.
struct Refused {
  std::string text;
  Version version;
  std::string message;
};

TEST(ConfigReader, RefusesWithTheMessageAndWhereReadingStopped) {
  // ok_v1 is 38 characters long, so wrapping it in braces gives a 40-character value. In "} x" the
  // x sits at column 42; in "}{}" the extra '{' sits at column 41.
  const std::string ok_v1 = R"("workspace_path":"a","recent_files":[])";
  const Refused cases[] = {
      {"", Version::V1, "EOF while parsing a value at line 1 column 0"},
      {" \n\t", Version::V2, "EOF while parsing a value at line 2 column 1"},
      // Fields: the first missing one in field order, kinds, duplicates.
      {R"({"workspace_path":"a","recent_files":[],"updated_at":"u"})", Version::V2,
       "missing field `created_at` at line 1 column 57"},
      {"{}", Version::V2, "missing field `workspace_path` at line 1 column 2"},
      {R"({"Workspace_Path":"a","recent_files":[]})", Version::V1, "missing field `workspace_path` at line 1 column 40"},
      {R"({"workspace_path":5,"recent_files":[]})", Version::V1,
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"{\n  \"workspace_path\": 5\n}", Version::V1, "invalid type: integer `5`, expected a string at line 2 column 21"},
      {R"({"workspace_path":1.5})", Version::V1, "invalid type: floating point `1.5`, expected a string at line 1 column 21"},
      {R"({"workspace_path":{}})", Version::V1, "invalid type: map, expected a string at line 1 column 19"},
      {R"({"workspace_path":"a","recent_files":"x"})", Version::V1,
       "invalid type: string \"x\", expected a sequence at line 1 column 40"},
      {R"({"workspace_path":"a","recent_files":[1]})", Version::V1,
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {R"({"workspace_path":"a","recent_files":[],"last_opened":true})", Version::V1,
       "invalid type: boolean `true`, expected a string or null at line 1 column 58"},
      {R"({"workspace_path":"a","workspace_path":"b","recent_files":[]})", Version::V1,
       "duplicate field `workspace_path` at line 1 column 38"},
      {R"({"workspace_path":"a","recent_files":[],"last_opened":null,"last_opened":"x"})", Version::V1,
       "duplicate field `last_opened` at line 1 column 72"},
      // The record's own kind.
      {R"("x")", Version::V1, "invalid type: string \"x\", expected struct WorkspaceConfig at line 1 column 3"},
      {"5", Version::V2, "invalid type: integer `5`, expected struct WorkspaceConfig at line 1 column 1"},
      {"true", Version::V1, "invalid type: boolean `true`, expected struct WorkspaceConfig at line 1 column 4"},
      {"null", Version::V1, "invalid type: null, expected struct WorkspaceConfig at line 1 column 4"},
      {R"(["/w",[]])", Version::V1, "invalid length 2, expected struct WorkspaceConfig with 3 elements at line 1 column 9"},
      {R"(["/w",[],null])", Version::V2,
       "invalid length 3, expected struct WorkspaceConfig with 5 elements at line 1 column 14"},
      {R"(["/w",[],null,1])", Version::V1,
       "invalid length 4, expected struct WorkspaceConfig with 3 elements at line 1 column 16"},
      {"[]", Version::V1, "invalid length 0, expected struct WorkspaceConfig with 3 elements at line 1 column 2"},
      // Exactly one value.
      {"{" + ok_v1 + "} x", Version::V1, "trailing characters at line 1 column 42"},
      {"{" + ok_v1 + "}{}", Version::V1, "trailing characters at line 1 column 41"},
      // Syntax.
      {R"({"workspace_path" "a"})", Version::V1, "expected `:` at line 1 column 19"},
      {R"({"workspace_path":"a",})", Version::V1, "trailing comma at line 1 column 23"},
      {R"({"workspace_path":"a)", Version::V1, "EOF while parsing a string at line 1 column 20"},
      {R"({"workspace_path":"a")", Version::V1, "EOF while parsing an object at line 1 column 21"},
      {"{\"workspace_path\":\"a\tb\"}", Version::V1,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {R"({"workspace_path":"\ud800"})", Version::V1, "lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"workspace_path":"\x"})", Version::V1, "invalid escape at line 1 column 21"},
      {R"({5:1})", Version::V1, "key must be a string at line 1 column 2"},
      {R"({"x":tru})", Version::V1, "expected ident at line 1 column 9"},
      {R"({"x":01})", Version::V1, "expected `,` or `}` at line 1 column 7"},
      {R"({"x":-})", Version::V1, "invalid number at line 1 column 7"},
      {"{\"x\":" + std::string(200, '['), Version::V1, "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ConfigReader, ReadsParsedArgumentsByTheSameRules) {
  // read_value still skips unknown keys and checks kinds, lengths and missing fields, but its
  // messages carry no position.
  const struct {
    nlohmann::json value;
    Version version;
    std::string message;  // empty: accepted
  } cases[] = {
      {{{"workspace_path", "/w"}, {"recent_files", {"a"}}, {"extra", {1, 2}}}, Version::V1, ""},
      {nlohmann::json::array({"/w", nlohmann::json::array(), nullptr, "c", "u"}), Version::V2, ""},
      {{{"workspace_path", "/w"}, {"recent_files", nlohmann::json::array()}, {"updated_at", "u"}}, Version::V2,
       "missing field `created_at`"},
      {{{"workspace_path", 5}, {"recent_files", nlohmann::json::array()}}, Version::V1,
       "invalid type: integer `5`, expected a string"},
      {{{"workspace_path", "/w"}, {"recent_files", {"a", false}}}, Version::V1,
       "invalid type: boolean `false`, expected a string"},
      {{{"workspace_path", "/w"}, {"recent_files", nlohmann::json::array()}, {"last_opened", 1}}, Version::V1,
       "invalid type: integer `1`, expected a string or null"},
      {nlohmann::json::array({"/w", nlohmann::json::array()}), Version::V1,
       "invalid length 2, expected struct WorkspaceConfig with 3 elements"},
      {nlohmann::json::array({"/w", nlohmann::json::array(), nullptr}), Version::V2,
       "invalid length 3, expected struct WorkspaceConfig with 5 elements"},
      {nullptr, Version::V1, "invalid type: null, expected struct WorkspaceConfig"},
      {"x", Version::V2, "invalid type: string \"x\", expected struct WorkspaceConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = read_value(c.value, c.version);
    if (c.message.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.message);
  }
}

TEST(ConfigWriter, WritesTheFileLayoutAndReadsItBack) {
  const Record one{"/w", {}, std::nullopt, "", ""};
  // Version 1 writes exactly three keys, with last_opened null when unset and an empty array kept
  // on one line.
  EXPECT_EQ(write_file_text(one, Version::V1),
            "{\n  \"workspace_path\": \"/w\",\n  \"recent_files\": [],\n  \"last_opened\": null\n}");

  const Record two{"/Users/zoë/\"q\"\\\x01\x1f\b\t\n\f\r", {"/a/1.md", "/a/2.md"}, "/a/1.md", "c", "u"};
  const std::string expected =
      "{\n"
      "  \"workspace_path\": \"/Users/zoë/\\\"q\\\"\\\\\\u0001\\u001f\\b\\t\\n\\f\\r\",\n"
      "  \"recent_files\": [\n"
      "    \"/a/1.md\",\n"
      "    \"/a/2.md\"\n"
      "  ],\n"
      "  \"last_opened\": \"/a/1.md\",\n"
      "  \"created_at\": \"c\",\n"
      "  \"updated_at\": \"u\"\n"
      "}";
  auto written = write_file_text(two, Version::V2);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected);
  // The written text reads back to the same record.
  EXPECT_EQ(read_text(*written, Version::V2), two);
  // The compact form has the same keys, order and escapes, with no whitespace.
  EXPECT_EQ(write_compact(two, Version::V2),
            "{\"workspace_path\":\"/Users/zoë/\\\"q\\\"\\\\\\u0001\\u001f\\b\\t\\n\\f\\r\",\"recent_files\":"
            "[\"/a/1.md\",\"/a/2.md\"],\"last_opened\":\"/a/1.md\",\"created_at\":\"c\",\"updated_at\":\"u\"}");
}

TEST(ConfigWriter, RefusesTextThatCouldNotBeReadBack) {
  // The byte 0xff is not valid UTF-8, so writing fails and names the field that holds it.
  auto written = write_file_text({"/w", {"ok", "bad\xff"}, std::nullopt, "", ""}, Version::V1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "invalid UTF-8 in field `recent_files`");
}

}  // namespace
