#include "commands/file_operations/tree_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/dispatch.h"

namespace app_lib::commands::file_operations::detail {
namespace {

// What the deletes in flight hold together: at most this many, and a quarter
// of the descriptors the process has free for them.
constexpr size_t kMostShared = 4096;
constexpr size_t kSharedPart = 4;
// How long a count of the process's descriptors stands.
constexpr std::chrono::milliseconds kRecount{5};
// A walk with no descriptor to be had waits this long at a time for the other
// deletes to give some back, and at most this many times.
constexpr std::chrono::milliseconds kWaitStep{10};
constexpr int kWaitSteps = 1000;

// How many descriptors the process has open; nothing when it cannot look,
// which it cannot when it has none left.
std::optional<size_t> open_in_process() {
  const int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  alignas(dirent64) char buffer[8192];
  size_t count = 0;
  for (ssize_t size; (size = ::getdents64(fd, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < size;) {
      const auto* record = reinterpret_cast<const dirent64*>(buffer + at);
      at += record->d_reclen;
      if (record->d_name[0] != '.') ++count;
    }
  ::close(fd);
  return count > 0 ? count - 1 : 0;  // less the look's own
}

// The descriptors the deletes in flight hold together, counted as permits:
// each walk's own two from its start to its end, and any more it takes, which
// leave room for the own two of a delete on every other worker of the pool.
class Pool {
 public:
  // Waits until a walk may have its own two, at once when no walk holds any.
  void join() {
    std::unique_lock lock(mutex_);
    for (;;) {
      size_t held = granted_.load();
      if ((held == 0 || held + kOwnDescriptors <= capacity()) &&
          granted_.compare_exchange_strong(held, held + kOwnDescriptors)) {
        ++walks_;
        return;
      }
      ++waiting_;
      released_.wait_for(lock, kWaitStep);
      --waiting_;
    }
  }

  void leave(size_t permits) {
    --walks_;
    give_back(permits);
  }

  // One more, if the deletes may hold it.
  bool take() {
    const size_t most = beyond_own();
    for (size_t held = granted_.load(std::memory_order_relaxed); held < most;)
      if (granted_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
    return false;
  }

  void give_back(size_t permits) {
    granted_.fetch_sub(permits);
    if (waiting_.load() > 0) {
      std::lock_guard lock(mutex_);
      released_.notify_all();
    }
  }

  size_t spare() {
    const size_t most = beyond_own(), held = granted_.load(std::memory_order_relaxed);
    return held < most ? most - held : 0;
  }

  // Waits a while for permits other walks give back; false at once when they
  // hold none, `mine` being the caller's own.
  bool wait_for_others(size_t mine) {
    std::unique_lock lock(mutex_);
    if (granted_.load() <= mine) return false;
    ++waiting_;
    released_.wait_for(lock, kWaitStep);
    --waiting_;
    return true;
  }

  // The descriptors walks have open, as opposed to permitted.
  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  // What the walks may hold with the own two of deletes yet to start kept free.
  size_t beyond_own() {
    static const size_t workers = app_lib::worker_count();
    const size_t walks = static_cast<size_t>(std::max(walks_.load(), 0));
    const size_t kept_free = walks < workers ? (workers - walks) * kOwnDescriptors : 0;
    const size_t most = capacity();
    return most > kept_free ? most - kept_free : 0;
  }

  // A quarter of what the process has free beyond what the other commands
  // hold, counted again once the last count is older than kRecount.
  size_t capacity() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (now - std::chrono::steady_clock::duration(counted_at_.load(std::memory_order_relaxed)) < kRecount)
      return capacity_.load(std::memory_order_relaxed);
    std::unique_lock counting(count_mutex_, std::try_to_lock);
    if (!counting) return capacity_.load(std::memory_order_relaxed);
    counted_at_.store(now.count(), std::memory_order_relaxed);
    size_t most = kMostShared;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      const size_t limit = files.rlim_cur;
      const size_t ours = open_.load(std::memory_order_relaxed);
      const auto open = open_in_process();
      const size_t others = !open ? limit : *open > ours ? *open - ours : 0;
      most = std::min(kMostShared, (limit > others ? limit - others : 0) / kSharedPart);
    }
    capacity_.store(most, std::memory_order_relaxed);
    return most;
  }

  std::atomic<size_t> granted_{0};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> capacity_{0};
  std::atomic<std::chrono::steady_clock::rep> counted_at_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> walks_{0};
  std::mutex mutex_;
  std::mutex count_mutex_;
  std::condition_variable released_;
};

Pool& pool() {
  static auto& shared = *new Pool;  // never destroyed: deletes run on workers that outlive main
  return shared;
}

}  // namespace

Descriptors::Descriptors() { pool().join(); }

Descriptors::~Descriptors() { pool().leave(kOwnDescriptors + extra_); }

bool Descriptors::room_beside() {
  while (open_ + 2 > kOwnDescriptors + extra_)
    if (!take()) return false;
  return true;
}

bool Descriptors::take() {
  if (!pool().take()) return false;
  ++extra_;
  return true;
}

void Descriptors::settle() {
  for (; extra_ > 0 && open_ + 1 < kOwnDescriptors + extra_; --extra_) pool().give_back(1);
}

void Descriptors::opened() {
  ++open_;
  pool().opened();
}

void Descriptors::closed() {
  --open_;
  pool().closed();
  settle();
}

bool Descriptors::wait_for_others() { return waits_++ < kWaitSteps && pool().wait_for_others(kOwnDescriptors + extra_); }

size_t Descriptors::spare() { return pool().spare(); }

void Fd::reset() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (owner_) std::exchange(owner_, nullptr)->closed();
}

}  // namespace app_lib::commands::file_operations::detail
