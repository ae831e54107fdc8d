// The console's own view of the wire, written from the frame layouts alone:
// console → agent: 4-byte big-endian length, payload;
// agent → console: 1 kind byte (0 JSON, 1 stream data), 4-byte big-endian length, payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

std::string encode_command_frame(std::string_view payload);

struct AgentFrame {
  uint8_t kind = 0;
  std::string payload;
};

// Accumulates bytes from the agent and hands out whole frames.
class AgentFrameDecoder {
 public:
  void feed(const char* data, std::size_t size);
  std::optional<AgentFrame> next();

 private:
  std::string buffer_;
};

std::optional<std::string> base64_decode(std::string_view text);

}  // namespace console
