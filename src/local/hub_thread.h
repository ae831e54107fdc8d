// The hub thread: find the shop hub, serve it over the hub link while it lasts, back off, and
// look again, for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/messages.h"
#include "util/clock.h"
#include "util/result.h"

namespace mero::local {

inline constexpr std::chrono::seconds NO_HUB_PAUSE{600};
inline constexpr std::chrono::seconds LONG_LINK{60};
inline constexpr unsigned MAX_FAILURES = 10;

// The pause after a link ended with the failure counter at n: 10 × 2^min(n, 6) s, at most 600 s.
std::chrono::seconds link_backoff(unsigned failures);

struct HubThreadEnvironment {
  Clock* clock = nullptr;  // the system clock when empty
  std::function<std::optional<uint32_t>()> find;  // find_hub() when empty
  // run_hub_link(address, hello) when empty: normal end or the error text.
  std::function<Status(uint32_t, const HelloMessage&)> run_link;
};

// One search and what follows it (the link and the pause); the failure counter carries over
// between calls.
class HubThread {
 public:
  HubThread(HelloMessage hello, HubThreadEnvironment env);
  void run_once();
  [[noreturn]] void run();
  unsigned failures() const { return failures_; }

 private:
  HelloMessage hello_;
  HubThreadEnvironment env_;
  Clock& clock_;
  unsigned failures_ = 0;
};

// The thread body: never returns.
[[noreturn]] void hub_thread(HelloMessage hub_hello);

// Starts hub_thread on a detached thread of its own; a thread that cannot be made ends the
// process with a message on standard error.
void start_hub_thread(HelloMessage hub_hello);

}  // namespace mero::local
