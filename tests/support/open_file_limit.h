#pragma once

#include <sys/resource.h>

#include <algorithm>

namespace test {

// Sets this process's soft open-file limit for a while, back where it was when
// the object goes.
class OpenFileLimit {
 public:
  OpenFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  // To `soft`, or to the hard limit where that is lower.
  bool lower_to(rlim_t soft) const { return set(std::min(soft, saved_.rlim_max)); }
  // To at least `soft`; false where the hard limit is lower.
  bool raise_to(rlim_t soft) const { return saved_.rlim_cur >= soft || (saved_.rlim_max >= soft && set(soft)); }

 private:
  bool set(rlim_t soft) const {
    const rlimit files{soft, saved_.rlim_max};
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
  }

  rlimit saved_{};
};

}  // namespace test
