/*
 * Runs the hub loop: each round asks find for an address, runs the link to it until it ends, then
 * pauses. Short links push a failure counter up, which lengthens the pause; a link that lasts past
 * LONG_LINK resets it. Find, link and clock come from HubThreadEnvironment, with the real ones
 * filled in when empty.
 */
#include "local/hub_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "identity/identity.h"
#include "local/hub_link.h"
#include "local/hub_search.h"
#include "logging/logger.h"

namespace mero::local {

namespace {
constexpr auto LOCAL = log::targets::LOCAL;
}  // namespace

std::chrono::seconds link_backoff(unsigned failures) {
  // Doubles from 10 s: 0 failures give 10 s and 3 give 80 s. At 6 or more it reaches 640 s, which
  // the next line caps at 600 s.
  const auto pause = std::chrono::seconds(10) * (1u << std::min(failures, 6u));
  return std::min<std::chrono::seconds>(pause, NO_HUB_PAUSE);
}

HubThread::HubThread(HelloMessage hello, HubThreadEnvironment env)
    : hello_(std::move(hello)), env_(std::move(env)), clock_(env_.clock != nullptr ? *env_.clock : system_clock()) {
  if (!env_.find) env_.find = [] { return find_hub(); };
  if (!env_.run_link) env_.run_link = [](uint32_t address, const HelloMessage& hello) {
    return run_hub_link(address, hello);
  };
}

void HubThread::run_once(std::stop_token stop) {
  const auto hub = env_.find();
  if (!hub) {
    MERO_LOG_INFO(LOCAL, "No shop hub on this network; looking again in 10 minutes");
    (void)clock_.wait_for(NO_HUB_PAUSE, stop);
    return;
  }
  MERO_LOG_INFO(LOCAL, "Shop hub found at {}, offering this screen to the room", format_ipv4(*hub));
  const auto linked_at = clock_.now();
  if (const Status ended = env_.run_link(*hub, hello_); ended) {
    MERO_LOG_INFO(LOCAL, "Shop hub link closed");
  } else {
    MERO_LOG_WARN(LOCAL, "Shop hub link: {}", ended.error());
  }
  // A link of at most LONG_LINK counts as a failure even when it ended normally. The counter stops
  // at MAX_FAILURES, past the 6 where the pause stops growing.
  failures_ = clock_.now() - linked_at > LONG_LINK ? 0 : std::min(failures_ + 1, MAX_FAILURES);
  (void)clock_.wait_for(link_backoff(failures_), stop);
}

void HubThread::run(std::stop_token stop) {
  while (!stop.stop_requested()) run_once(stop);
}

void hub_thread(std::stop_token stop, HelloMessage hub_hello) { HubThread(std::move(hub_hello), {}).run(stop); }

std::jthread start_hub_thread(HelloMessage hub_hello) {
  try {
    return std::jthread(hub_thread, std::move(hub_hello));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "could not start the hub thread: %s\n", e.what());
    std::exit(1);
  }
}

}  // namespace mero::local
