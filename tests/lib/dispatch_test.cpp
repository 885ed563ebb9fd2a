/*
 * Tests the Dispatcher over a small table built with make_command: a two-argument command, one
 * reading a record through its own from_json_value, one without arguments, one that fails and one
 * that throws. call turns the callback-based invoke into a blocking wait on a promise and checks
 * that the callback ran exactly once. An unknown name makes invoke return false without calling
 * back. g_runs counts runs of "two", so tests can check that its body never ran after an argument
 * error.
 */
#include "lib/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <future>
#include <thread>

#include "support/invoke.h"

namespace app_lib {
namespace {

struct Pair {
  std::string a;
  std::string b;
  static Result<Pair> from_json_value(const nlohmann::json& v) {
    // Keeps each value as its JSON text, so {"a":1,"b":"x"} gives a "1" and b "\"x\"".
    if (!v.is_object() || !v.contains("a") || !v.contains("b")) return fail("invalid type: expected struct Pair");
    return Pair{v["a"].dump(), v["b"].dump()};
  }
};

// Atomic because the same command body runs from many requests at once.
std::atomic<int> g_runs{0};

CommandTable test_table() {
  return {
      make_command<std::string, bool>("two", {"path", "recursive"},
                                      [](const CommandContext&, std::string p, bool r) -> Result<std::string> {
                                        ++g_runs;
                                        return p + (r ? "!" : "?");
                                      }),
      make_command<Pair>("record", {"config"},
                         [](const CommandContext&, Pair p) -> Result<std::string> { return p.a + p.b; }),
      make_command("none", {}, [](const CommandContext&) -> Result<uint64_t> { return 7; }),
      make_command("fails", {}, [](const CommandContext&) -> Result<void> { return fail("Failed to do: why"); }),
      make_command("throws", {}, [](const CommandContext&) -> Result<void> { throw std::runtime_error("boom"); }),
  };
}

Answer call(const Dispatcher& d, const std::string& name, CommandBody body) {
  // The promise is held through a shared_ptr so the callback, which the dispatcher may run on
  // another thread, holds its own reference.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  std::atomic<int> answers{0};
  const bool known = d.invoke({name, std::move(body),
                               [promise, &answers](Answer a) {
                                 ++answers;
                                 promise->set_value(std::move(a));
                               }},
                              CommandContext{});
  // An unknown name is never answered, so there is nothing to wait for.
  if (!known) return test::err(test::kNotACommand);
  // A bounded wait turns a missing answer into a failure instead of a hang.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = future.get();
  EXPECT_EQ(answers, 1);
  return answer;
}

Answer call_json(const Dispatcher& d, const std::string& name, const std::string& json) {
  return call(d, name, JsonBody{json});
}

using namespace std::string_literals;

const Answer kNotJson =
    tl::unexpected<std::string>("invalid args `path` for command `two`: the arguments are not valid JSON");

// Arguments are read in declared order, path then recursive, and the first bad one is named: path
// 5 with recursive "true" reports path. Keys match case exactly, extra keys are ignored, and
// trailing white space is accepted, but a NUL byte or any text after the value fails as not JSON.
TEST(Dispatch, ReadsArgumentsInOrderAndNamesTheFirstBadOne) {
  const Dispatcher d(test_table());
  struct Case {
    std::string body;
    Answer expected;
  } cases[] = {
      {R"({"path":"x","recursive":true})", "\"x!\""},
      {R"({"recursive":false,"path":"y","extra":[1,2]})", "\"y?\""},
      {R"({})", tl::unexpected<std::string>(
                    "invalid args `path` for command `two`: command two missing required key path")},
      {R"({"path":"x"})", tl::unexpected<std::string>(
                              "invalid args `recursive` for command `two`: command two missing required key recursive")},
      {R"({"path":null,"recursive":true})",
       tl::unexpected<std::string>("invalid args `path` for command `two`: invalid type: null, expected a string")},
      {R"({"path":"x","recursive":"true"})",
       tl::unexpected<std::string>(
           "invalid args `recursive` for command `two`: invalid type: string \"true\", expected a boolean")},
      {R"({"path":5,"recursive":"true"})",
       tl::unexpected<std::string>("invalid args `path` for command `two`: invalid type: integer `5`, expected a string")},
      {R"({"Path":"x","recursive":true})", tl::unexpected<std::string>(
                                               "invalid args `path` for command `two`: command two missing required key path")},
      {R"([1])", tl::unexpected<std::string>(
                     "invalid args `path` for command `two`: expected a JSON object of arguments, got sequence")},
      // One JSON value and nothing after it but white space.
      {"{\"path\":\"x\",\"recursive\":true} \r\n\t", "\"x!\""},
      {"{\"path\":\"x\",\"recursive\":true}\0{\"path\":\"y\"}"s, kNotJson},
      {"{\"path\":\"x\",\"recursive\":true}\0"s, kNotJson},
      {"{\"path\":\"x\0\",\"recursive\":true}"s, kNotJson},
      {R"({"path":"x","recursive":true} {})", kNotJson},
      {R"({"path":"x","recursive":true}x)", kNotJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const int runs_before = g_runs;
    EXPECT_EQ(call_json(d, "two", c.body), c.expected);
    // c.expected is true only for a success, so exactly one run is expected then and none after an
    // error.
    EXPECT_EQ(g_runs - runs_before, c.expected ? 1 : 0);  // no work after an argument error
  }
}

// A command without arguments never reads its body, so raw bytes, text that is not JSON or unknown
// keys still answer "7".
TEST(Dispatch, RawBytesFailEveryCommandWithArgumentsButNoOther) {
  const Dispatcher d(test_table());
  EXPECT_EQ(call(d, "two", RawBody{"\x01\x02"}),
            Answer(tl::unexpected<std::string>(
                "invalid args `path` for command `two`: the request carried raw bytes instead of a JSON object of "
                "arguments")));
  EXPECT_EQ(call(d, "none", RawBody{"\x01"}), Answer("7"));
  EXPECT_EQ(call_json(d, "none", "not json"), Answer("7"));
  EXPECT_EQ(call_json(d, "none", R"({"anything":1})"), Answer("7"));
}

TEST(Dispatch, RecordsReadThemselves) {
  const Dispatcher d(test_table());
  // The string result 1"x" is answered as JSON text, quoted and with its inner quotes escaped.
  EXPECT_EQ(call_json(d, "record", R"({"config":{"a":1,"b":"x"}})"), Answer("\"1\\\"x\\\"\""));
  EXPECT_EQ(call_json(d, "record", R"({"config":3})"),
            Answer(tl::unexpected<std::string>(
                "invalid args `config` for command `record`: invalid type: expected struct Pair")));
}

TEST(Dispatch, FailuresAndExceptionsAreAnswersNotCrashes) {
  const Dispatcher d(test_table());
  EXPECT_EQ(call_json(d, "fails", "{}"), Answer(tl::unexpected<std::string>("Failed to do: why")));
  // A thrown exception becomes an error answer of the form "Command <name> failed: <what>".
  EXPECT_EQ(call_json(d, "throws", "{}"), Answer(tl::unexpected<std::string>("Command throws failed: boom")));
}

TEST(Dispatch, UnknownNamesAreNotTakenAndStartNothing) {
  const Dispatcher d(test_table());
  // Names match exactly: a change of case, a trailing space, a prefix, a longer name and the empty
  // name are all unknown.
  for (std::string name : {"Two", "two ", "tw", "twoo", ""}) {
    SCOPED_TRACE(name);
    bool answered = false;
    EXPECT_FALSE(d.invoke({name, JsonBody{"{}"}, [&](Answer) { answered = true; }}, CommandContext{}));
    EXPECT_FALSE(answered);
  }
}

// All 500 requests are sent without waiting; each callback checks its own answer, and the one that
// brings the count to kRequests completes the promise, once.
TEST(Dispatch, ManyRequestsRunConcurrentlyAndEachAnswersOnce) {
  const Dispatcher d(test_table());
  constexpr int kRequests = 500;
  std::atomic<int> answers{0};
  std::promise<void> all;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(d.invoke({"two", JsonBody{R"({"path":")" + std::to_string(i) + R"(","recursive":true})"},
                          [&, i](Answer a) {
                            EXPECT_EQ(a, Answer("\"" + std::to_string(i) + "!\""));
                            if (++answers == kRequests) all.set_value();
                          }},
                         CommandContext{}));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answers, kRequests);
}

TEST(CommandTable, HoldsEachNameOnceAndMatchesExactly) {
  std::set<std::string_view> names;
  // insert answers false for a repeated name, which fails the test and names it.
  for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  test::Harness h;
  // file_exists is known and answers its own error; the altered names are not commands at all.
  EXPECT_EQ(test::invoke(h.context(), "file_exists", {{"path", "/x"}}), test::err("No workspace configured"));
  EXPECT_EQ(test::invoke(h.context(), "File_exists", {{"path", "/x"}}), test::err(test::kNotACommand));
  EXPECT_EQ(test::invoke(h.context(), "file_exists ", {{"path", "/x"}}), test::err(test::kNotACommand));
}

}  // namespace
}  // namespace app_lib
