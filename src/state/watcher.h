#pragma once

// What the registry needs of a file-system change watcher: it can be started on
// a folder, and destroying it stops delivery before the destructor returns.

#include <string>

#include "utils/result.h"

namespace app_lib::state {

enum class RecursiveMode { Recursive, NonRecursive };

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts watching `path`; the error is the notifier's description.
  virtual Result<void> watch(const std::string& path, RecursiveMode mode) = 0;
};

}  // namespace app_lib::state
