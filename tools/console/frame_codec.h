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

// Accumulates bytes from the agent and hands out whole frames. The buffer grows with the
// largest frame being received and is given back once that frame is out, so a connection that
// once sent a big frame does not keep its size.
class AgentFrameDecoder {
 public:
  // Capacity the buffer may keep between frames.
  static constexpr std::size_t KEPT_CAPACITY = 256 * 1024;

  void feed(const char* data, std::size_t size);
  std::optional<AgentFrame> next();
  // The length the frame being received announces; 0 while its header is incomplete.
  std::size_t pending_length() const;
  // Bytes received and not handed out yet (the unfinished frame).
  std::size_t held() const { return buffer_.size() - start_; }
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the next frame begins in buffer_
};

std::optional<std::string> base64_decode(std::string_view text);

struct PictureSize {
  int width = 0;
  int height = 0;
};

// Width and height from a JPEG's frame header; nothing when the bytes are no JPEG or end first.
std::optional<PictureSize> jpeg_size(std::string_view jpeg);

// Whether a stream picture can be shown without the ones before it: every JPEG, and an H.264
// access unit that holds an IDR slice or a sequence parameter set.
bool is_self_contained_picture(std::string_view payload);

// The terminal's line for a screenshot reply: picture size, byte count and the file it went to.
std::string shot_summary(std::string_view jpeg, const std::string& saved_path);

}  // namespace console
