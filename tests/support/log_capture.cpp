/*
 * Captures log lines into a mutex-guarded vector. It installs a Trace-level sink on construction
 * and removes it on destruction, so a test sees every line written while the capture lives.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace test {

LogCapture::LogCapture() {
  app_lib::log::set_sink(
      [this](app_lib::log::Level level, std::string_view target, std::string_view message) {
        // The sink may be called from several threads, hence the lock.
        std::lock_guard lock(mutex_);
        // Copies target and message because the views are only known to be valid during the call.
        lines_.push_back({level, std::string(target), std::string(message)});
      },
      app_lib::log::Level::Trace);
}

// No sink and level Off afterwards; the old sink captured this and must not run once the object is
// gone.
LogCapture::~LogCapture() { app_lib::log::set_sink(nullptr, app_lib::log::Level::Off); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::has(app_lib::log::Level level, const std::string& target, const std::string& message) const {
  std::lock_guard lock(mutex_);
  // Exact match on level, target and message through LogLine's defaulted equality.
  return std::find(lines_.begin(), lines_.end(), LogLine{level, target, message}) != lines_.end();
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

}  // namespace test
