/*
 * Holds one process-wide log sink together with the highest level it accepts. set_sink swaps both
 * under a mutex. enabled checks the level with a lock-free atomic read, and write copies the sink
 * pointer under the lock and then calls it unlocked. Logging stays Off until a non-empty sink is
 * installed.
 */
#include "utils/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace app_lib::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;

}  // namespace

void set_sink(Sink sink, Level max_level) {
  std::lock_guard lock(g_sink_mutex);
  // An empty sink clears the slot, and the next line then forces the level to Off.
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_max_level.store(g_sink ? static_cast<int>(max_level) : static_cast<int>(Level::Off));
}

bool enabled(Level level) {
  return level != Level::Off && static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  // The local shared_ptr keeps the sink alive during the call, even if set_sink replaces it
  // concurrently.
  if (sink) (*sink)(level, target, message);
}

}  // namespace app_lib::log
