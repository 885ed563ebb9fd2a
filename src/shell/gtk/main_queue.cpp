/*
 * Posts work with g_idle_add_full. Each task travels in a heap Item that holds a shared_ptr to the
 * queue, so the queue lives until every Item is destroyed. trampoline runs the task only while the
 * queue is open; destroy_item, which GLib calls once the source is removed, wakes a waiting
 * run_and_wait caller with whether its task ran. close refuses further work and wakes every
 * registered waiter with false.
 */
#include "shell/gtk/main_queue.h"

#include <glib.h>

namespace shell::gtk {

struct MainQueue::Item {
  std::shared_ptr<MainQueue> queue;
  std::function<void()> task;
  std::shared_ptr<Waiter> waiter;
  bool ran = false;
};

// The first call wins, so close and a later destroy_item can't change the result twice.
void MainQueue::Waiter::finish(bool task_ran) {
  std::lock_guard lock(mutex);
  if (finished) return;
  finished = true;
  ran = task_ran;
  done.notify_all();
}

int MainQueue::trampoline(void* data) {
  auto* item = static_cast<Item*>(data);
  // A task posted before close but reached after it is skipped.
  if (item->queue->is_open()) {
    item->task();
    item->ran = true;
  }
  return G_SOURCE_REMOVE;
}

void MainQueue::destroy_item(void* data) {
  auto* item = static_cast<Item*>(data);
  // Only run_and_wait items carry a waiter; it is woken first, then unregistered under the queue's
  // lock.
  if (item->waiter) {
    item->waiter->finish(item->ran);
    std::lock_guard lock(item->queue->mutex_);
    item->queue->waiters_.erase(item->waiter);
  }
  delete item;
}

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::trampoline, new Item{shared_from_this(), std::move(task), nullptr},
                  &MainQueue::destroy_item);
  return true;
}

bool MainQueue::run_and_wait(std::function<void()> task) {
  // Running inline here avoids waiting on the loop this thread is running.
  if (on_main_thread()) {
    if (!is_open()) return false;
    task();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    // Registered under the lock that checks open_, so close either sees this waiter or refuses the
    // work.
    waiters_.insert(waiter);
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::trampoline, new Item{shared_from_this(), std::move(task), waiter},
                    &MainQueue::destroy_item);
  }
  std::unique_lock lock(waiter->mutex);
  waiter->done.wait(lock, [&] { return waiter->finished; });
  // False when the queue closed before the task ran.
  return waiter->ran;
}

void MainQueue::close() {
  std::unordered_set<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    waiting.swap(waiters_);
  }
  for (const auto& waiter : waiting) waiter->finish(false);
}

bool MainQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace shell::gtk
