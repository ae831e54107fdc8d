// A clock for tests: time moves only when something sleeps on it or the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace mero::test {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  int64_t unix_seconds() override;
  // Records the sleep and advances time by it at once.
  void sleep_for(std::chrono::milliseconds duration) override;

  void advance(std::chrono::milliseconds duration);
  void set_unix_seconds(int64_t seconds);
  std::vector<std::chrono::milliseconds> sleeps() const;
  // Called (outside the lock) after every sleep; lets a test act between loop passes.
  void on_sleep(std::function<void(std::chrono::milliseconds)> hook);

 private:
  mutable std::mutex lock_;
  std::chrono::steady_clock::time_point now_{};
  int64_t unix_base_ = 1'700'000'000;
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> hook_;
};

}  // namespace mero::test
