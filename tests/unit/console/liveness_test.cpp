// When the console pings an agent and when it drops one.
#include <gtest/gtest.h>

#include "liveness.h"

namespace {

using console::LinkAction;
using std::chrono::seconds;

TEST(Liveness, QuietAgentsArePingedSilentOnesDropped) {
  const console::LivenessTimes times;
  const console::TimePoint t0{seconds(1000)};
  const struct {
    int heard_ago;       // seconds since the last bytes came
    int pinged_ago;      // seconds since the last ping; -1: never
    int connected_ago;
    bool hello;
    LinkAction action;
  } cases[] = {
      {5, -1, 100, true, LinkAction::Nothing},
      {20, -1, 100, true, LinkAction::Ping},
      {30, 10, 100, true, LinkAction::Nothing},   // pinged lately: wait for the answer
      {45, 25, 100, true, LinkAction::Ping},      // still quiet: ping again
      {59, 1, 100, true, LinkAction::Nothing},
      {60, 0, 100, true, LinkAction::Drop},       // a minute without a byte
      {29, -1, 29, false, LinkAction::Nothing},   // no hello yet, nor pings for it
      {1, -1, 30, false, LinkAction::Drop},       // frames, but no hello within 30 s
  };
  for (const auto& c : cases) {
    console::LinkClock link;
    link.connected_at = t0 - seconds(c.connected_ago);
    link.last_heard = t0 - seconds(c.heard_ago);
    link.last_ping = c.pinged_ago < 0 ? console::TimePoint{} : t0 - seconds(c.pinged_ago);
    link.has_hello = c.hello;
    EXPECT_EQ(console::liveness_action(times, link, t0), c.action) << "heard " << c.heard_ago << " s ago";
  }
}

TEST(Liveness, ShortenedTimesKeepTheirProportions) {
  const auto times = console::LivenessTimes::with_silence_limit(std::chrono::milliseconds(600));
  EXPECT_EQ(times.silence_limit.count(), 600);
  EXPECT_EQ(times.ping_after.count(), 200);
  EXPECT_EQ(times.hello_deadline.count(), 300);
  EXPECT_EQ(times.replace_check.count(), 100);
  EXPECT_EQ(times.tick.count(), 10);
}

}  // namespace
