#pragma once

// A leveled log facade with targets named after the writing module
// ("app_lib", "app_lib::state", ...). It starts switched off and without a
// sink, so the host's diagnostic lines go nowhere unless someone installs one.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace app_lib::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs the sink and the highest level that reaches it; pass nullptr and Off to remove.
void set_sink(Sink sink, Level max_level);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void line(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  line(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  line(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  line(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace app_lib::log
