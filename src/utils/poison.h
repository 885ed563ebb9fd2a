#pragma once

// A mutex that remembers when a holder failed (threw) while holding it. Every
// later acquisition answers the poison instead of the guarded value, so a
// broken invariant is reported, never silently used.

#include <exception>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

namespace app_lib {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_at_lock_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // The guard, or kPoisonedLockText when an earlier holder failed.
  tl::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return tl::unexpected<std::string>(kPoisonedLockText);
    }
    return Guard(this);
  }

  bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Direct access without locking, for destruction only.
  T& unlocked_value() { return value_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace app_lib
