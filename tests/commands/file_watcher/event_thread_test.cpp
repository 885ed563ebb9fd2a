/*
 * Tests the watcher's event thread, which drains a channel of notifier reports, turns creations,
 * changes and removals into file-changed events on a host, logs errors and failed emits, and ends
 * once every sender is gone. It also checks the helpers the thread relies on: the RFC 3339
 * timestamp text, the mapping from event kind to event type, and a channel send failing once the
 * receiver is dropped. Each thread test fills or feeds the channel and starts the thread with a
 * label used in log lines. It then waits for the count of live event threads to fall to zero
 * before reading the fake host and the captured log.
 */
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "commands/file_watcher/file_watcher.h"
#include "commands/file_watcher/internal.h"
#include "support/log_capture.h"
#include "watch_support.h"

namespace {

namespace fw = app_lib::commands::file_watcher;
namespace nf = fw::notifier;
using namespace std::chrono;
using namespace std::chrono_literals;
using Level = app_lib::log::Level;
constexpr const char* kTarget = "app_lib::commands::file_watcher";

// The base instant is one second before midnight on 29 February 2024, so adding 1s rolls the date
// over to 1 March. The fraction takes 3, 6 or 9 digits, the fewest that hold the value exactly:
// 120ms keeps its trailing zero as .120, 100us needs .000100, 1ns needs all nine digits, and a
// whole second prints no fraction.
TEST(Timestamp, IsRfc3339InUtcWithTheShortestExactFraction) {
  const app_lib::UtcTime leap_evening{sys_days{2024y / February / 29} + 23h + 59min + 59s};
  const struct {
    nanoseconds past;
    const char* text;
  } cases[] = {
      {0ns, "2024-02-29T23:59:59+00:00"},
      {123ms, "2024-02-29T23:59:59.123+00:00"},
      {120ms, "2024-02-29T23:59:59.120+00:00"},
      {5ms, "2024-02-29T23:59:59.005+00:00"},
      {123456us, "2024-02-29T23:59:59.123456+00:00"},
      {100us, "2024-02-29T23:59:59.000100+00:00"},
      {123456789ns, "2024-02-29T23:59:59.123456789+00:00"},
      {1ns, "2024-02-29T23:59:59.000000001+00:00"},
      {1s, "2024-03-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::detail::rfc3339_utc(leap_evening + c.past), c.text);
  // One nanosecond before the epoch shows that times before 1970 count the fraction forward from
  // the earlier second (…59.999999999) instead of printing a negative fraction.
  EXPECT_EQ(fw::detail::rfc3339_utc(app_lib::UtcTime{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(fw::detail::rfc3339_utc(app_lib::UtcTime{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
}

// Access, Any and Other map to no event type, so the event thread drops them instead of forwarding
// them.
TEST(EventType, OnlyCreationsChangesAndRemovalsReachThePage) {
  EXPECT_EQ(fw::detail::event_type_for(nf::EventKind::Create), "created");
  EXPECT_EQ(fw::detail::event_type_for(nf::EventKind::Modify), "modified");
  EXPECT_EQ(fw::detail::event_type_for(nf::EventKind::Remove), "deleted");
  for (auto ignored : {nf::EventKind::Access, nf::EventKind::Any, nf::EventKind::Other})
    EXPECT_FALSE(fw::detail::event_type_for(ignored));
}

// The change is unspecified and the folder mark is off, because only the kind and the paths matter
// to the event thread.
nf::Event event(nf::EventKind kind, std::vector<std::string> paths) {
  return nf::Event{kind, nf::Change::Unspecified, false, std::move(paths)};
}

TEST(EventThread, DeliversWhatWasQueuedBeforeTheCloseThenEnds) {
  test::LogCapture log;
  auto host = std::make_shared<test::FakeHost>();
  auto [tx, rx] = fw::make_channel<nf::Report>();
  // The whole backlog is queued and the sender closed before the thread starts, so the thread must
  // drain everything before it notices the close. Only create, modify and remove events whose
  // first path ends in lowercase .md reach the host. Upper- and mixed-case extensions, a bare "md"
  // name, an empty path list and a .md path in second place are all dropped, while a name that is
  // just ".md" counts.
  const std::vector<nf::Report> queued = {
      event(nf::EventKind::Create, {"/w/a.md"}),
      event(nf::EventKind::Modify, {"/w/sub/b.md"}),
      event(nf::EventKind::Remove, {"/w/c.md"}),
      event(nf::EventKind::Access, {"/w/ignored-access.md"}),
      event(nf::EventKind::Any, {"/w/ignored-any.md"}),
      event(nf::EventKind::Other, {"/w/ignored-other.md"}),
      event(nf::EventKind::Create, {"/w/upper.MD"}),
      event(nf::EventKind::Create, {"/w/mixed.Md"}),
      event(nf::EventKind::Create, {"/w/notes.txt"}),
      event(nf::EventKind::Create, {"/w/md"}),
      event(nf::EventKind::Create, {}),
      event(nf::EventKind::Create, {"/w/first.txt", "/w/second.md"}),
      nf::Error{nf::ErrorKind::QueueOverflow, "inotify event queue overflowed: some changes were not reported", {"/w"}},
      event(nf::EventKind::Create, {"/w/.md"}),
      event(nf::EventKind::Modify, {"/w/bad-\xff.md"}),
  };
  for (const auto& report : queued) ASSERT_TRUE(tx.send(report));
  {
    // Moving the sender into a scope that ends destroys it, which closes the channel.
    auto closing = std::move(tx);
  }
  // The label is quoted verbatim in the error and end-of-loop log lines checked below.
  ASSERT_TRUE(fw::detail::start_event_thread(std::move(rx), host, "the folder text/"));
  ASSERT_TRUE(fw::detail::wait_for_live_event_threads(0, 10s));

  std::vector<std::pair<std::string, std::string>> seen;
  // Only the shape of each timestamp is checked, since the test does not fix the values: UTC, with
  // no fraction or one of 3, 6 or 9 digits.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  for (const auto& c : test::changes(*host)) {
    seen.emplace_back(c.event_type, c.path);
    EXPECT_TRUE(std::regex_match(c.timestamp, rfc3339)) << c.timestamp;
  }
  // The 0xff byte in the last queued path comes out as the three bytes in the expected text, so a
  // path that is not valid text is still delivered, not dropped.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"created", "/w/a.md"},
                                                                    {"modified", "/w/sub/b.md"},
                                                                    {"deleted", "/w/c.md"},
                                                                    {"created", "/w/.md"},
                                                                    {"modified", "/w/bad-\xEF\xBF\xBD.md"}}));
  EXPECT_TRUE(log.has(Level::Info, kTarget, "📝 File change detected: created - /w/a.md"));
  EXPECT_TRUE(log.has(Level::Error, kTarget,
                      "❌ File watcher error for the folder text/: inotify event queue overflowed: some changes were "
                      "not reported"));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The end-of-loop line must be the very last one logged, so nothing is reported after the thread
  // says it ended.
  EXPECT_EQ(lines.back(), (test::LogLine{Level::Info, kTarget, "🛑 Watcher event loop ended for: the folder text/"}));
}

TEST(EventThread, WaitsWhileTheChannelIsOpenAndEndsWhenItCloses) {
  test::LogCapture log;
  auto host = std::make_shared<test::FakeHost>();
  auto [tx, rx] = fw::make_channel<nf::Report>();
  // With an empty, open channel the thread must block on receive instead of exiting. The live
  // count stays at one across deliveries until the sender is destroyed.
  ASSERT_TRUE(fw::detail::start_event_thread(std::move(rx), host, "/w"));
  EXPECT_EQ(fw::detail::live_event_threads(), 1);
  tx.send(event(nf::EventKind::Create, {"/w/one.md"}));
  ASSERT_TRUE(host->wait_for_events(1));
  EXPECT_EQ(fw::detail::live_event_threads(), 1);
  tx.send(event(nf::EventKind::Modify, {"/w/one.md"}));
  ASSERT_TRUE(host->wait_for_events(2));
  {
    auto closing = std::move(tx);
  }
  ASSERT_TRUE(fw::detail::wait_for_live_event_threads(0, 10s));
  EXPECT_EQ(host->events().size(), 2u);
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🛑 Watcher event loop ended for: /w"));
}

TEST(EventThread, AFailedEmitIsALineAndTheThreadGoesOn) {
  test::LogCapture log;
  auto host = std::make_shared<test::FakeHost>();
  // Every emit to the host fails with this text. Each failure becomes one error line, and the loop
  // moves on to the next report and then to its normal end.
  host->fail_emits("the page is gone");
  auto [tx, rx] = fw::make_channel<nf::Report>();
  tx.send(event(nf::EventKind::Create, {"/w/one.md"}));
  tx.send(event(nf::EventKind::Remove, {"/w/two.md"}));
  {
    auto closing = std::move(tx);
  }
  ASSERT_TRUE(fw::detail::start_event_thread(std::move(rx), host, "/w"));
  ASSERT_TRUE(fw::detail::wait_for_live_event_threads(0, 10s));
  int failures = 0;
  for (const auto& line : log.lines())
    if (line == test::LogLine{Level::Error, kTarget, "Failed to emit file-changed event: the page is gone"}) ++failures;
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(log.has(Level::Info, kTarget, "🛑 Watcher event loop ended for: /w"));
}

TEST(Channel, ASendAfterTheReceiverIsGoneFails) {
  auto [tx, rx] = fw::make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  {
    // A value queued before the receiver is destroyed can still be received. After that the
    // channel has no receiver, and send returns false instead of queuing.
    auto gone = std::move(rx);
    EXPECT_EQ(gone.recv(), 1);
  }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
