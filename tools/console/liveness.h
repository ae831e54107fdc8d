// When the console pings an agent, and when it gives up on one: every agent is pinged (it answers
// "ping" with its pong) when it has been quiet for a while, and dropped when nothing at all has
// come from it for the silence limit. A connection that never says hello is dropped sooner.
// When a hello claims the device id of an agent that is still connected, the older connection is
// pinged; if it stays silent for the replace check, the newcomer is the same machine back and
// replaces it, otherwise both stay and the newcomer is marked as a duplicate.
#pragma once

#include <chrono>

namespace console {

using Millis = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

struct LivenessTimes {
  Millis ping_after{20000};
  Millis silence_limit{60000};
  Millis hello_deadline{30000};
  Millis replace_check{10000};
  Millis tick{1000};

  // All times scaled so that the silence limit is the given one (tests shorten it).
  static LivenessTimes with_silence_limit(Millis limit);
};

enum class LinkAction { Nothing, Ping, Drop };

struct LinkClock {
  TimePoint connected_at;
  TimePoint last_heard;
  TimePoint last_ping;  // the epoch when none was sent yet
  bool has_hello = false;
};

LinkAction liveness_action(const LivenessTimes& times, const LinkClock& link, TimePoint now);

}  // namespace console
