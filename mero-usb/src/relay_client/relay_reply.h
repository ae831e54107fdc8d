// The relay's one reply line to the handshake, read from the relay connection and judged.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "util/clock.h"
#include "util/result.h"

namespace mero::usb {

// Longest reply line taken from a relay, line feed included.
inline constexpr std::size_t RELAY_REPLY_LIMIT = 8192;

struct ReplyLine {
  std::string line;            // up to and including the line feed (or to the end of the stream)
  std::vector<uint8_t> rest;   // what came after the line feed in the same read
};

// Reads until the first line feed or the end of the stream; a line longer than RELAY_REPLY_LIMIT
// is refused as soon as that many bytes came without one. Source is the relay connection, or
// anything else with its read_some.
template <class Source>
Result<ReplyLine> read_reply_line(Source& stream) {
  std::vector<uint8_t> gathered;
  uint8_t chunk[RELAY_REPLY_LIMIT];
  while (true) {
    auto n = stream.read_some(std::span<uint8_t>(chunk, sizeof chunk));
    if (!n) return fail(n.error().message);
    if (*n == 0) break;
    const std::size_t before = gathered.size();
    gathered.insert(gathered.end(), chunk, chunk + *n);
    const auto lf = std::find(gathered.begin() + static_cast<std::ptrdiff_t>(before), gathered.end(), '\n');
    if (lf != gathered.end()) {
      ReplyLine reply;
      reply.line.assign(gathered.begin(), lf + 1);
      reply.rest.assign(lf + 1, gathered.end());
      if (reply.line.size() > RELAY_REPLY_LIMIT) return fail("Relay reply line too long");
      return reply;
    }
    if (gathered.size() > RELAY_REPLY_LIMIT) return fail("Relay reply line too long");
  }
  return ReplyLine{std::string(gathered.begin(), gathered.end()), {}};
}

// Reads from source with one deadline for the whole reply: each read waits only for what is left
// of it, so a relay that trickles its line byte by byte cannot stretch the wait. Source has
// read_some and wait_readable (the relay connection); the clock is the one the deadline runs on.
template <class Source>
class ReplyDeadline {
 public:
  ReplyDeadline(Source& source, Clock& clock, std::chrono::milliseconds limit)
      : source_(source), clock_(clock), limit_(limit), deadline_(clock.now() + limit) {}

  net::IoResult<std::size_t> read_some(std::span<uint8_t> buffer) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_.now());
    if (left.count() <= 0 || !source_.wait_readable(left)) {
      return fail(net::io_error(net::IoKind::TimedOut, "Relay reply timed out after " + limit_text()));
    }
    return source_.read_some(buffer);
  }

 private:
  std::string limit_text() const {
    if (limit_.count() % 1000 == 0) return std::to_string(limit_.count() / 1000) + " s";
    return std::to_string(limit_.count()) + " ms";
  }

  Source& source_;
  Clock& clock_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
};

// Success when the line is "OK" (white space around it ignored); else the status text:
// "stream did not contain valid UTF-8" or "Relay rejected handshake: {trimmed line}".
Status check_relay_reply(std::string_view line);

}  // namespace mero::usb
