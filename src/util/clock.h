// Time as the agent's loops see it. Every wait of the session, the service and the stream goes
// through a Clock so that tests can run them on a fake one and never sleep for real.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace mero {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall-clock time in whole seconds since 1970 (negative before).
  virtual int64_t unix_seconds() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // sleep_for that a stop request ends at once; false when stopped (before or during the wait).
  // This default only skips a wait asked for after the stop; the real clock wakes in the middle.
  virtual bool wait_for(std::chrono::milliseconds duration, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    sleep_for(duration);
    return !stop.stop_requested();
  }
};

// The real clock: steady_clock, system_clock and std::this_thread::sleep_for.
Clock& system_clock();

// Another clock whose every sleep ends at once when `stop` is requested: code that only knows a
// Clock (a poll loop of another module) becomes stoppable without a flag of its own.
class StoppableClock final : public Clock {
 public:
  StoppableClock(Clock& inner, std::stop_token stop) : inner_(inner), stop_(std::move(stop)) {}
  std::chrono::steady_clock::time_point now() override { return inner_.now(); }
  int64_t unix_seconds() override { return inner_.unix_seconds(); }
  void sleep_for(std::chrono::milliseconds duration) override { (void)inner_.wait_for(duration, stop_); }

 private:
  Clock& inner_;
  std::stop_token stop_;
};

}  // namespace mero
