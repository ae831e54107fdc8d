/*
 * Provides the real Clock: steady time for intervals, wall-clock Unix seconds, plain sleeps and
 * stop-aware waits. system_clock hands out one shared instance.
 */
#include "util/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mero {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  int64_t unix_seconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  bool wait_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    // Nothing ever notifies the variable: only the time-out or the stop request end the wait.
    std::mutex lock;
    std::condition_variable_any never_notified;
    std::unique_lock held(lock);
    // The predicate is always false, so wait_for returns false on both time-out and stop. The
    // result is therefore true only when the full duration passed without a stop request.
    return !never_notified.wait_for(held, stop, duration, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace mero
