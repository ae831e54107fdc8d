/*
 * Keeps all clock state under one mutex. now_ is the steady time; elapsed_ is the total amount
 * moved since construction; unix_base_ is the Unix time at zero elapsed, so unix_seconds() returns
 * the base plus the whole seconds elapsed. sleep_for() and advance() both move now_ and elapsed_
 * together. Only sleep_for() records the duration and calls the hook. set_unix_seconds() rebases
 * the Unix time without touching steady time.
 */
#include "support/fake_clock.h"

namespace mero::test {

std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard guard(lock_);
  return now_;
}

int64_t FakeClock::unix_seconds() {
  std::lock_guard guard(lock_);
  // Truncates elapsed to whole seconds. With the default base, after 1500 ms this returns
  // 1'700'000'001.
  return unix_base_ + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  // The hook is copied under the lock and called after the lock is released. A hook can therefore
  // call now(), advance() or on_sleep() on this clock without blocking on the non-recursive mutex.
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard guard(lock_);
    sleeps_.push_back(duration);
    now_ += duration;
    elapsed_ += duration;
    hook = hook_;
  }
  if (hook) hook(duration);
}

// Unlike sleep_for, this leaves sleeps() and the hook untouched.
void FakeClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard guard(lock_);
  now_ += duration;
  elapsed_ += duration;
}

void FakeClock::set_unix_seconds(int64_t seconds) {
  std::lock_guard guard(lock_);
  // Subtracts the elapsed whole seconds so the next unix_seconds() returns exactly seconds and
  // keeps counting from there. For example, with 2500 ms elapsed and seconds = 100, the base
  // becomes 98.
  unix_base_ = seconds - std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard guard(lock_);
  // Returns a copy, so the caller reads it without holding the lock.
  return sleeps_;
}

void FakeClock::on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard guard(lock_);
  hook_ = std::move(hook);
}

}  // namespace mero::test
