#pragma once

// What commands need of the running application besides AppState. The shell
// implements it; tests use a fake, so the core never includes a GUI header.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace app_lib {

class Host {
 public:
  virtual ~Host() = default;

  // Sends a host event to every listener of the page. Safe from any thread.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;

  // Shows the native folder picker on the main thread and blocks the calling
  // worker until it closes: the chosen folder's path, or nothing on cancel.
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;
};

}  // namespace app_lib
