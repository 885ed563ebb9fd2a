#pragma once

// The descriptors of the recursive deletes. Descriptors are shared with the
// other commands, so the deletes in flight hold together at most a quarter of
// what the process has free for them, counted from what it holds open; each
// keeps two of its own from start to end, enough to go on one folder at a
// time, and a delete that finds no room waits for the others to give some
// back.

#include <cstddef>
#include <utility>

namespace app_lib::commands::file_operations::detail {

// The folder a walk is in and the next it opens, which it may always have.
inline constexpr size_t kOwnDescriptors = 2;

// The descriptors of one walk: its own two, and a permit taken from what the
// deletes share for any other it keeps open (a held folder, an ancestor).
class Descriptors {
 public:
  // Waits until the deletes in flight leave room for this walk's own two.
  Descriptors();
  ~Descriptors();
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  // Room for the next descriptor the walk opens, and for one more kept beside it.
  bool room_for_next() const { return open_ + 1 <= kOwnDescriptors + extra_; }
  bool room_beside();
  // One more permit; false when the deletes may hold no more.
  bool take();
  // Gives back the permits no open descriptor needs.
  void settle();
  void opened();
  void closed();
  // Waits a while for descriptors the other deletes give back: false when they
  // hold none, or once this walk has waited long enough.
  bool wait_for_others();
  // What a walk may still take.
  static size_t spare();

 private:
  size_t open_ = 0;
  size_t extra_ = 0;
  int waits_ = 0;
};

// A descriptor, counted among a walk's descriptors while open where it has an owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd, Descriptors* owner = nullptr) : fd_(fd), owner_(fd >= 0 ? owner : nullptr) {
    if (owner_) owner_->opened();
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), owner_(std::exchange(other.owner_, nullptr)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
  Descriptors* owner_ = nullptr;
};

}  // namespace app_lib::commands::file_operations::detail
