#pragma once

// The one way from any thread to the GTK main thread: closures posted to the
// default GLib main context. Once the application has ended the queue refuses
// work, and whoever waits on a closure that will never run is released.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  MainQueue() : main_thread_(std::this_thread::get_id()) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `task` on a later turn of the main loop; false when the queue is closed.
  bool post(std::function<void()> task);

  // Runs `task` on the main thread (at once when called there) and waits for it.
  bool run_and_wait(std::function<void()> task);

  // From the main thread, when the application ends.
  void close();
  bool is_open() const;

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ran = false;
    void finish(bool task_ran);
  };
  struct Item;
  static int trampoline(void* data);
  static void destroy_item(void* data);

  const std::thread::id main_thread_;
  mutable std::mutex mutex_;
  bool open_ = true;
  std::unordered_set<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace shell::gtk
