// Feeds the relay-handshake reader a relay's answer cut into arbitrary receives, then judges the
// line as the relay client does. The line must be the stream up to its first line feed, never
// longer than the limit, and the bytes after it must be kept for the peer's data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_byte_source.h"
#include "mero_usb/relay_client/relay_reply.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Hands out the stream without time-outs: the relay client treats a time-out as a failure.
struct NoTimeouts {
  mero::fuzz::FuzzByteSource& source;
  mero::net::IoResult<std::size_t> read_some(std::span<uint8_t> buffer) {
    while (true) {
      auto n = source.read_some(buffer);
      if (n || n.error().kind != mero::net::IoKind::TimedOut) return n;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mero::fuzz::FuzzByteSource source(std::span<const uint8_t>(data, size));
  const auto stream = source.stream();
  NoTimeouts relay{source};
  auto reply = mero::usb::read_reply_line(relay);
  const auto lf = std::find(stream.begin(), stream.end(), uint8_t('\n'));
  const std::size_t line_length = lf == stream.end() ? stream.size() : std::size_t(lf - stream.begin()) + 1;
  if (!reply) {
    const bool too_long = line_length > mero::usb::RELAY_REPLY_LIMIT;
    const bool reset = source.resets_at_end() && lf == stream.end();
    check(too_long || reset);
    return 0;
  }
  check(reply->line.size() == line_length && line_length <= mero::usb::RELAY_REPLY_LIMIT);
  check(std::equal(reply->line.begin(), reply->line.end(), stream.begin(),
                   [](char a, uint8_t b) { return uint8_t(a) == b; }));
  // What follows the line in the same receive is kept, and nothing beyond the stream.
  check(reply->rest.size() <= stream.size() - line_length);
  check(std::equal(reply->rest.begin(), reply->rest.end(), stream.begin() + static_cast<std::ptrdiff_t>(line_length)));
  const auto accepted = mero::usb::check_relay_reply(reply->line);
  if (accepted.ok()) check(reply->line.find("OK") != std::string::npos);
  return 0;
}
