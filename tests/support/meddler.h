#pragma once

// Something that goes on beside a test's call: a thread of its own, running
// until the test stops it, as another process on the machine would.

#include <atomic>
#include <functional>
#include <thread>

namespace test {

// Runs `body` on a thread of its own until stop(), which waits for it; `body`
// returns soon after its argument turns true.
class Meddler {
 public:
  explicit Meddler(std::function<void(const std::atomic<bool>&)> body)
      : thread_([this, body = std::move(body)] { body(stopping_); }) {}
  ~Meddler() { stop(); }
  Meddler(const Meddler&) = delete;
  Meddler& operator=(const Meddler&) = delete;
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace test
