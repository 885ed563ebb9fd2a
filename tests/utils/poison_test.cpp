/*
 * Checks that a guard released by an exception poisons the mutex for good, while a guard taken and
 * released in a destructor during another exception's unwinding leaves it unpoisoned.
 */
#include "utils/poison.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace app_lib {
namespace {

TEST(PoisonableMutex, AHolderThatThrowsPoisonsEveryLaterLock) {
  PoisonableMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_THROW(
      {
        auto g = m.lock();
        **g = 3;
        throw std::runtime_error("task failed");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  // Locking twice shows that a refused lock does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
  }
}

TEST(PoisonableMutex, LockingDuringUnwindingOfAnotherExceptionDoesNotPoison) {
  PoisonableMutex<int> m(0);
  struct LocksInDestructor {
    PoisonableMutex<int>& m;
    // The lock is taken and dropped while the thrown exception is still propagating, so it is not
    // a failure inside the lock.
    ~LocksInDestructor() { auto g = m.lock(); }
  };
  EXPECT_THROW(
      {
        LocksInDestructor l{m};
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace app_lib
