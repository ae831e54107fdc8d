// Time as the agent's loops see it. Every wait of the session, the service and the stream goes
// through a Clock so that tests can run them on a fake one and never sleep for real.
#pragma once

#include <chrono>
#include <cstdint>

namespace mero {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall-clock time in whole seconds since 1970 (negative before).
  virtual int64_t unix_seconds() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The real clock: steady_clock, system_clock and std::this_thread::sleep_for.
Clock& system_clock();

}  // namespace mero
