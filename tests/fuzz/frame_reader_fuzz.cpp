// Feeds the command-frame reader a server's byte stream cut into arbitrary receives with time-outs
// between them, and every whole frame to the command parser as the session does. The frames it
// returns must be exactly those a plain decoder finds in the stream, whatever the cuts; it must
// stop with the length error, the end-of-data error, Closed or the reset as the stream says.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "fuzz_byte_source.h"
#include "protocol/command.h"
#include "protocol/frame_reader.h"

namespace {

uint32_t big_endian(std::span<const uint8_t> b, std::size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// True when a frame announces a valid length far beyond the bytes that follow it. The reader
// takes such a frame's whole buffer before it finds the stream too short (the unit tests cover
// that path); here it would only spend the run zero-filling megabytes.
bool announces_far_more_than_it_holds(std::span<const uint8_t> stream) {
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const uint32_t length = big_endian(stream, at);
    if (length == 0 || length > mero::MAX_COMMAND_FRAME) return false;
    if (length > stream.size() - at - 4) return length - (stream.size() - at - 4) > 65536;
    at += 4 + length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mero::fuzz::FuzzByteSource source(std::span<const uint8_t>(data, size));
  const auto stream = source.stream();
  if (announces_far_more_than_it_holds(stream)) return 0;
  mero::CommandFrameReader reader;
  std::size_t at = 0;  // where the plain decoder expects the next frame
  while (true) {
    auto frame = reader.read(source);
    if (!frame) {
      const auto kind = frame.error().kind;
      if (kind == mero::net::IoKind::TimedOut) continue;
      if (kind == mero::net::IoKind::InvalidData) {
        check(stream.size() - at >= 4);
        const uint32_t length = big_endian(stream, at);
        check(length == 0 || length > mero::MAX_COMMAND_FRAME);
      } else if (kind == mero::net::IoKind::UnexpectedEof) {
        check(!source.resets_at_end() && stream.size() - at >= 4 && big_endian(stream, at) > stream.size() - at - 4);
      } else {
        check(kind == mero::net::IoKind::ConnectionReset && source.resets_at_end());
      }
      return 0;
    }
    if (std::holds_alternative<mero::Closed>(*frame)) {
      check(!source.resets_at_end() && stream.size() - at < 4);
      return 0;
    }
    const auto& payload = std::get<mero::FramePayload>(*frame);
    check(stream.size() - at >= 4);
    const uint32_t length = big_endian(stream, at);
    check(payload.size() == length && length <= stream.size() - at - 4);
    check(std::equal(payload.begin(), payload.end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 4)));
    check(!reader.in_frame());
    at += 4 + length;
    (void)mero::parse_command_strict(payload);
  }
}
