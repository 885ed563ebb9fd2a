#pragma once

// Helpers for the directory-watching tests: reading "file-changed" payloads
// back, waiting for one that matches, and a host whose emit can be held.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/invoke.h"

namespace test {

struct Change {
  std::string path;
  std::string event_type;
  std::string timestamp;
};

// The payload of a "file-changed" event; it must have exactly the three keys in order.
inline Change parse_change(const std::string& payload) {
  const auto json = nlohmann::ordered_json::parse(payload);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "event_type", "timestamp"})) << payload;
  return {json.value("path", ""), json.value("event_type", ""), json.value("timestamp", "")};
}

inline std::vector<Change> changes(const FakeHost& host) {
  std::vector<Change> out;
  for (const auto& event : host.events()) {
    EXPECT_EQ(event.name, "file-changed");
    out.push_back(parse_change(event.payload));
  }
  return out;
}

// Waits for an emitted change at index `from` or later that satisfies `match`;
// answers its index, or nothing when the time runs out.
inline std::optional<size_t> wait_for_change(const FakeHost& host, size_t from,
                                             const std::function<bool(const Change&)>& match,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t count = from + 1;; ++count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !host.wait_for_events(count, static_cast<int>(left.count()))) return std::nullopt;
    const auto events = host.events();
    if (match(parse_change(events[count - 1].payload))) return count - 1;
  }
}

inline std::function<bool(const Change&)> is_change(std::string path, std::string type) {
  return [path, type](const Change& c) { return c.path == path && c.event_type == type; };
}

// A host whose emit waits, once held, until released; it records like FakeHost.
class HeldHost : public app_lib::Host {
 public:
  app_lib::Result<void> emit(std::string_view event, std::string payload) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    events_.push_back({std::string(event), std::move(payload)});
    changed_.notify_all();
    return {};
  }
  std::optional<std::string> pick_folder(std::string_view) override { return std::nullopt; }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool wait_entered(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  std::vector<FakeHost::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<FakeHost::Event> events_;
};

}  // namespace test
