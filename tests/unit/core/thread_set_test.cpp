#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/thread_count.h"
#include "util/clock.h"
#include "util/thread_set.h"

namespace mero {
namespace {

using namespace std::chrono_literals;

// A stop wakes threads in the middle of a long real pause, reaches threads started after it, and
// ended threads are joined when the next one starts.
TEST(ThreadSet, StopWakesWaitsAndEveryThreadIsJoined) {
  const std::size_t before = mero::test::running_thread_count();
  std::atomic<int> woken{0};
  {
    ThreadSet threads;
    const auto pause_then_count = [&](std::stop_token stop) {
      if (!system_clock().wait_for(10min, stop)) ++woken;
    };
    threads.start("first", pause_then_count);
    threads.start("second", pause_then_count);
    EXPECT_EQ(threads.size(), 2u);
    threads.stop();
    threads.start("after the stop", pause_then_count);
    threads.join_all();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(threads.size(), 0u);

    // Each start joins the threads that have ended by then: the set does not grow with them.
    for (int i = 0; i < 200; ++i) threads.start("short", [](std::stop_token) {});
    EXPECT_LT(threads.size(), 200u);
  }
  EXPECT_EQ(mero::test::running_thread_count(), before);
}

// The clock that ends every sleep on a stop request, for poll loops that only know a Clock.
TEST(ThreadSet, StoppableClockCutsSleepsShort) {
  std::stop_source source;
  StoppableClock clock(system_clock(), source.get_token());
  source.request_stop();
  clock.sleep_for(10min);  // returns at once (a failure shows as the test's time-out)
}

}  // namespace
}  // namespace mero
