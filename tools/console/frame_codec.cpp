#include "frame_codec.h"

namespace console {

std::string encode_command_frame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

void AgentFrameDecoder::feed(const char* data, std::size_t size) { buffer_.append(data, size); }

std::optional<AgentFrame> AgentFrameDecoder::next() {
  if (buffer_.size() < 5) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buffer_[i])); };
  const uint32_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
  if (buffer_.size() < 5 + static_cast<std::size_t>(n)) return std::nullopt;
  AgentFrame f{static_cast<uint8_t>(buffer_[0]), buffer_.substr(5, n)};
  buffer_.erase(0, 5 + static_cast<std::size_t>(n));
  return f;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    const auto v = ALPHABET.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace console
