/*
 * Encodes console-to-agent frames, decodes agent-to-console frames, and reads picture payloads.
 * AgentFrameDecoder keeps one string and start_, the offset of the first frame not yet handed out:
 * feed appends bytes, next cuts a whole frame off at start_, and pending_length reads the length
 * announced by the frame still arriving. base64_decode, jpeg_size and is_self_contained_picture
 * only read their input and build nothing but their result.
 */
#include "frame_codec.h"

namespace console {

std::string encode_command_frame(std::string_view payload) {
  // The length goes out most significant byte first: a 300-byte payload gets the header 00 00 01
  // 2C.
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

void AgentFrameDecoder::feed(const char* data, std::size_t size) {
  // Frames already handed out are dropped in one move when they are at least half the buffer, so
  // many small frames in one read do not move the rest of the buffer once each.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

std::size_t AgentFrameDecoder::pending_length() const {
  // Byte 0 is the kind and bytes 1 to 4 the length, so the length is known only once all five
  // header bytes are in.
  if (buffer_.size() - start_ < 5) return 0;
  const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<uint8_t>(buffer_[start_ + i])); };
  return (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
}

std::optional<AgentFrame> AgentFrameDecoder::next() {
  if (buffer_.size() - start_ < 5) return std::nullopt;
  const std::size_t n = pending_length();
  // Waits until the header and the whole payload are held: a frame announcing 10 bytes needs 15.
  if (buffer_.size() - start_ < 5 + n) return std::nullopt;
  AgentFrame f{static_cast<uint8_t>(buffer_[start_]), buffer_.substr(start_ + 5, n)};
  start_ += 5 + n;
  // Once what remains fits in half of KEPT_CAPACITY, a buffer grown past KEPT_CAPACITY is swapped
  // for a fresh copy of the rest, so the large allocation is freed; a buffer that is only emptied
  // is cleared and keeps its capacity.
  if (buffer_.capacity() > KEPT_CAPACITY && held() <= KEPT_CAPACITY / 2) {
    std::string rest = buffer_.substr(start_);
    rest.reserve(KEPT_CAPACITY / 2);
    buffer_.swap(rest);  // the large buffer goes
    start_ = 0;
  } else if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return f;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only padded base64 is taken: the length must be a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // '=' may stand only in the last two places; any character after one is refused by the
      // padding check below.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;
    const auto v = ALPHABET.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is written whenever 8 are gathered: four characters
    // give 24 bits, three bytes. Bits left over at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<PictureSize> jpeg_size(std::string_view jpeg) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t at = 2;
  // Walks the segments after the start marker: each is FF, a marker byte, then a two-byte
  // big-endian length that counts itself but not the marker.
  while (at + 4 <= jpeg.size()) {
    if (byte(at) != 0xFF) return std::nullopt;
    const uint8_t marker = byte(at + 1);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    const std::size_t length = (static_cast<std::size_t>(byte(at + 2)) << 8) | byte(at + 3);
    if (length < 2) return std::nullopt;
    // SOF0 to SOF15, except DHT (C4), JPG (C8) and DAC (CC), carry the picture size.
    const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      // The bound guarantees that bytes up to at + 8 exist. After the length come a precision
      // byte, then the height and the width in two bytes each.
      if (length < 7 || at + 9 > jpeg.size()) return std::nullopt;
      const int height = (byte(at + 5) << 8) | byte(at + 6);
      const int width = (byte(at + 7) << 8) | byte(at + 8);
      return PictureSize{width, height};
    }
    // A scan or the end of the image reached first means no size comes before the picture data.
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan or end before any frame header
    at += 2 + length;
  }
  return std::nullopt;
}

bool is_self_contained_picture(std::string_view payload) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(payload[i]); };
  if (payload.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xD8) return true;
  // NAL units follow the start codes 00 00 01 (the four-byte form ends in the same three bytes).
  for (std::size_t i = 0; i + 3 < payload.size(); ++i) {
    if (byte(i) == 0 && byte(i + 1) == 0 && byte(i + 2) == 1) {
      // The low five bits are the H.264 NAL unit type: 5 is an IDR slice, 7 a sequence parameter
      // set.
      const uint8_t type = byte(i + 3) & 0x1F;
      if (type == 5 || type == 7) return true;
      // Together with the loop's increment, this moves i to the byte after the start code just
      // matched.
      i += 2;
    }
  }
  return false;
}

std::string shot_summary(std::string_view jpeg, const std::string& saved_path) {
  const auto size = jpeg_size(jpeg);
  const std::string picture =
      size ? std::to_string(size->width) + "x" + std::to_string(size->height) + " JPEG" : "picture of unknown size";
  return "shot: " + picture + ", " + std::to_string(jpeg.size()) + " bytes, saved " + saved_path;
}

}  // namespace console
