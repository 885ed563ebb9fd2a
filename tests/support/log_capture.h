#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace test {

struct LogLine {
  app_lib::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// Installs a sink for its lifetime and keeps every line written.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  bool has(app_lib::log::Level level, const std::string& target, const std::string& message) const;
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace test
