/*
 * Runs the background side of directory watching. start_event_thread hands each notifier channel
 * to a detached thread that drains it, keeps only reports about Markdown files with a known change
 * kind, and emits them to the host as "file-changed" JSON. A process-wide counter is raised before
 * each thread starts and lowered only after that thread has released its channel, host and folder,
 * so callers can check or wait until all event threads have ended. The event-kind mapping and the
 * UTC timestamp text used in each payload are also defined here.
 */
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/file_watcher/file_watcher.h"
#include "commands/file_watcher/internal.h"
#include "utils/log.h"
#include "utils/text.h"

namespace app_lib::commands::file_watcher {

// The JSON is written by hand, with each value passed through append_json_quoted; the path is made
// valid UTF-8 first.
std::string FileChangeEvent::to_json() const {
  std::string out = "{\"path\":";
  text::append_json_quoted(out, text::utf8_lossy(path));
  out += ",\"event_type\":";
  text::append_json_quoted(out, event_type);
  out += ",\"timestamp\":";
  text::append_json_quoted(out, timestamp);
  out += '}';
  return out;
}

namespace detail {
namespace {

struct LiveThreads {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

LiveThreads& live() {
  static auto* threads = new LiveThreads;  // outlives any thread still ending at exit
  return *threads;
}

// Each change wakes every waiter so that wait_for_live_event_threads checks the count again; the
// lock is released before the notify.
void add_live(int delta) {
  auto& threads = live();
  {
    std::lock_guard lock(threads.mutex);
    threads.count += delta;
  }
  threads.changed.notify_all();
}

void handle(const notifier::Report& report, Host& host, const std::string& folder) {
  if (const auto* error = std::get_if<notifier::Error>(&report)) {
    // The page has no event for this; the diagnostics must not miss it.
    log::error(kTarget, "❌ File watcher error for {}: {}", folder, error->message);
    return;
  }
  const auto& event = std::get<notifier::Event>(report);
  const auto type = event_type_for(event.kind);
  // Kinds with no event type and reports naming no path are dropped; only the first path of an
  // event is reported.
  if (!type || event.paths.empty()) return;
  std::string path = text::utf8_lossy(event.paths.front());
  // The test is case-sensitive and runs on the lossy UTF-8 text, so a name ending in ".MD" is
  // ignored.
  if (!text::ends_with(path, ".md")) return;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const FileChangeEvent change{std::move(path), std::string(*type), rfc3339_utc(now)};
  log::info(kTarget, "📝 File change detected: {} - {}", change.event_type, change.path);
  if (auto emitted = host.emit("file-changed", change.to_json()); !emitted)
    log::error(kTarget, "Failed to emit file-changed event: {}", emitted.error());
}

void run(Receiver<notifier::Report> events, std::shared_ptr<Host> host, std::string folder) {
  while (auto report = events.recv()) {
    // An exception from one report is logged and the loop moves on, so the thread ends only when
    // recv returns nothing.
    try {
      handle(*report, *host, folder);
    } catch (const std::exception& e) {
      log::error(kTarget, "Failed to emit file-changed event: {}", e.what());
    }
  }
  log::info(kTarget, "🛑 Watcher event loop ended for: {}", folder);
}

}  // namespace

std::optional<std::string_view> event_type_for(notifier::EventKind kind) {
  switch (kind) {
    case notifier::EventKind::Create: return "created";
    case notifier::EventKind::Modify: return "modified";
    case notifier::EventKind::Remove: return "deleted";
    case notifier::EventKind::Access:
    case notifier::EventKind::Any:
    case notifier::EventKind::Other: return std::nullopt;
  }
  return std::nullopt;
}

std::string rfc3339_utc(UtcTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  // Subseconds are always below one billion, so this only tests for a nonzero fraction. For
  // example, 500000000 ns divides by a million and gives ".500", while 123456 ns gives
  // ".000123456".
  if (nanos % 1'000'000'000 != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

Result<void> start_event_thread(Receiver<notifier::Report> events, std::shared_ptr<Host> host, std::string folder) {
  // The thread is counted before it exists, so a waiter never sees the count drop while a start is
  // still in progress; the count is undone if the thread constructor throws.
  add_live(1);
  try {
    std::thread([events = std::move(events), host = std::move(host), folder = std::move(folder)]() mutable {
      {
        // Moved out so that the host handle and the text are released before
        // the thread counts itself as ended.
        auto own_events = std::move(events);
        auto own_host = std::move(host);
        auto own_folder = std::move(folder);
        run(std::move(own_events), std::move(own_host), std::move(own_folder));
      }
      add_live(-1);
    }).detach();
  } catch (const std::system_error& e) {
    add_live(-1);
    return fail(e.what());
  }
  return {};
}

int live_event_threads() {
  auto& threads = live();
  std::lock_guard lock(threads.mutex);
  return threads.count;
}

bool wait_for_live_event_threads(int count, std::chrono::milliseconds timeout) {
  auto& threads = live();
  std::unique_lock lock(threads.mutex);
  return threads.changed.wait_for(lock, timeout, [&] { return threads.count == count; });
}

}  // namespace detail
}  // namespace app_lib::commands::file_watcher
