// The hub thread: find the shop hub, serve it over the hub link while it lasts, back off, and
// look again, for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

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
  // A stop request cuts the pause short.
  void run_once(std::stop_token stop = {});
  // Until stop is requested (a link under way runs to its end first).
  void run(std::stop_token stop);
  unsigned failures() const { return failures_; }

 private:
  HelloMessage hello_;
  HubThreadEnvironment env_;
  Clock& clock_;
  unsigned failures_ = 0;
};

// The thread body: returns only once stop is requested.
void hub_thread(std::stop_token stop, HelloMessage hub_hello);

// Starts hub_thread on a thread of its own, owned by the caller; a thread that cannot be made ends
// the process with a message on standard error.
std::jthread start_hub_thread(HelloMessage hub_hello);

}  // namespace mero::local
