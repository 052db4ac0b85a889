// Spin, then sleep, as the consumers use it: a look that finds work does not
// sleep; a look in vain sleeps once; after a sleep that ends within the
// window the next wait looks again, after a longer one it sleeps at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "threads/spin.h"

namespace {

TEST(SpinTest, LooksWhileWorkComesFastAndSleepsOnceItDoesNot) {
  if (!Threads::IsMultiprocessor()) GTEST_SKIP() << "a single processor never spins";
  Threads::cSpinner Spinner(std::chrono::milliseconds(20));
  int Looks = 0, Sleeps = 0;
  auto Found = [&] { return ++Looks > 0; };
  auto Never = [&] {
    ++Looks;
    return false;
  };
  auto Short = [&] { ++Sleeps; };
  auto Long = [&] {
    ++Sleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  EXPECT_TRUE(Spinner.SpinThenSleep(Found, Short));
  EXPECT_EQ(Looks, 1);
  EXPECT_EQ(Sleeps, 0);
  // A look in vain, then a sleep that ends at once: work comes fast again.
  EXPECT_FALSE(Spinner.SpinThenSleep(Never, Short));
  EXPECT_GT(Looks, 1);
  EXPECT_EQ(Sleeps, 1);
  EXPECT_TRUE(Spinner.WillSpin());
  // A look in vain, then a sleep longer than the window: the next wait
  // sleeps without a look.
  EXPECT_FALSE(Spinner.SpinThenSleep(Never, Long));
  EXPECT_EQ(Sleeps, 2);
  EXPECT_FALSE(Spinner.WillSpin());
  Looks = 0;
  EXPECT_FALSE(Spinner.SpinThenSleep(Found, Short));
  EXPECT_EQ(Looks, 0);
  EXPECT_EQ(Sleeps, 3);
  // That sleep ended at once: the next wait looks again.
  EXPECT_TRUE(Spinner.SpinThenSleep(Found, Short));
  EXPECT_EQ(Looks, 1);
}

}  // namespace
