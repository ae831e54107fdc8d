/*
 * Scales the default liveness times, and decides for one connection at one moment whether to drop
 * it, ping it or leave it alone.
 */
#include "liveness.h"

#include <algorithm>

namespace console {

LivenessTimes LivenessTimes::with_silence_limit(Millis limit) {
  LivenessTimes times;
  // Each time keeps its ratio to the 60000 ms default: with a 6000 ms limit, ping_after 20000
  // becomes 2000, and the tick stays at least 10 ms.
  const auto scale = [&](Millis base) { return Millis(base.count() * limit.count() / 60000); };
  times.ping_after = scale(times.ping_after);
  times.hello_deadline = scale(times.hello_deadline);
  times.replace_check = scale(times.replace_check);
  times.tick = std::max(Millis(10), scale(times.tick));
  times.silence_limit = limit;
  return times;
}

LinkAction liveness_action(const LivenessTimes& times, const LinkClock& link, TimePoint now) {
  // Both drop checks come before the ping check, so a drop always wins over a ping.
  if (!link.has_hello && now - link.connected_at >= times.hello_deadline) return LinkAction::Drop;
  if (now - link.last_heard >= times.silence_limit) return LinkAction::Drop;
  const TimePoint since = std::max(link.last_heard, link.last_ping);
  if (link.has_hello && now - since >= times.ping_after) return LinkAction::Ping;
  return LinkAction::Nothing;
}

}  // namespace console
