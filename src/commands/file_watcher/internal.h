#pragma once

// The module's inner pieces, shared by its sources and its tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/file_watcher/channel.h"
#include "commands/file_watcher/notifier/notifier.h"
#include "lib/host.h"
#include "state/app_state.h"

namespace app_lib::commands::file_watcher::detail {

inline constexpr std::string_view kTarget = "app_lib::commands::file_watcher";

// "created", "modified" or "deleted"; nothing for kinds the page is not told of.
std::optional<std::string_view> event_type_for(notifier::EventKind kind);

// RFC 3339 in UTC: no fraction on a whole second, else 3, 6 or 9 digits, as
// few as hold the value exactly; always "+00:00".
std::string rfc3339_utc(UtcTime time);

// Starts the detached thread that turns the notifier's reports for `folder`
// into "file-changed" events until the channel closes and is drained.
// Answers the cause when no thread could be started.
Result<void> start_event_thread(Receiver<notifier::Report> events, std::shared_ptr<Host> host, std::string folder);

// Event threads that have started and not yet finished, process-wide.
int live_event_threads();
// Waits until live_event_threads() == count; false on time-out.
bool wait_for_live_event_threads(int count, std::chrono::milliseconds timeout);

}  // namespace app_lib::commands::file_watcher::detail
