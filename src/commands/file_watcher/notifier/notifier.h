#pragma once

// A file-system change notifier: a watcher that reports changes below the
// folders it was started on through one handler, and its own troubles through
// the same handler. The platform's implementation is chosen by the build.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "state/watcher.h"

namespace app_lib::commands::file_watcher::notifier {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };

// What about the entry changed, where the platform tells.
enum class Change { Unspecified, Content, Metadata, Name, Open, Read, Close };

struct Event {
  EventKind kind = EventKind::Any;
  Change change = Change::Unspecified;
  bool is_directory = false;
  std::vector<std::string> paths;  // absolute
  bool operator==(const Event&) const = default;
};

enum class ErrorKind {
  QueueOverflow,  // the platform dropped events; some changes went unreported
  WatchLimit,     // a folder could not be watched for lack of watches
  Io,             // any other failure to watch a folder
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string message;
  std::vector<std::string> paths;
};

using Report = std::variant<Event, Error>;

// Called from the notifier's own thread, one report at a time, in the order
// the changes were seen. It must not destroy the notifier that calls it.
using Handler = std::function<void(Report)>;

struct Config {
  // Opening, reading and closing without a write are reported as access events.
  bool report_access = false;
};

// Never fails: a notifier that cannot be set up answers its cause from watch().
// Destroying it stops delivery before the destructor returns and then releases
// the handler.
std::unique_ptr<state::Watcher> create(Handler handler, Config config = {});

}  // namespace app_lib::commands::file_watcher::notifier
