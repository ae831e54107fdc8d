// The console's reading of agent frames and pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_codec.h"
#include "screenshot/jpeg_encoder.h"

namespace {

// Builds raw bytes from small ints. For example, bytes({1,0,0,0,3}) is the five-byte frame header
// used below.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string real_jpeg(uint32_t width, uint32_t height) {
  // Four bytes per pixel, all set to 0x80, compressed at quality 70. The tests only rely on the
  // header of the result.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x80);
  std::vector<uint8_t> out;
  EXPECT_TRUE(mero::compress_jpeg(pixels, width, height, 70, out).ok());
  return {out.begin(), out.end()};
}

TEST(ConsoleFrames, DecoderHandsOutWholeFramesAcrossSplitReads) {
  console::AgentFrameDecoder decoder;
  // Each frame is a kind byte followed by a four-byte big-endian payload length. So 0,0,0,0,2
  // means kind 0 with a 2-byte payload.
  const std::string wire = bytes({0, 0, 0, 0, 2}) + "{}" + bytes({1, 0, 0, 0, 3}) + "abc";
  for (char c : wire) decoder.feed(&c, 1);  // one byte at a time
  auto first = decoder.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 0);
  EXPECT_EQ(first->payload, "{}");
  auto second = decoder.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, 1);
  EXPECT_EQ(second->payload, "abc");
  EXPECT_FALSE(decoder.next());
}

TEST(ConsoleFrames, ManySmallFramesInOneReadComeOutInOrder) {
  console::AgentFrameDecoder decoder;
  std::string wire;
  for (int i = 0; i < 20000; ++i) wire += bytes({0, 0, 0, 0, 1}) + std::string(1, static_cast<char>('a' + i % 26));
  // This header announces 4 bytes but only 2 follow. pending_length() reports the announced 4
  // until "cd" completes the frame.
  wire += bytes({1, 0, 0, 0, 4}) + "ab";  // a frame still coming
  decoder.feed(wire.data(), wire.size());
  for (int i = 0; i < 20000; ++i) {
    auto frame = decoder.next();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->payload, std::string(1, static_cast<char>('a' + i % 26)));
  }
  EXPECT_FALSE(decoder.next());
  EXPECT_EQ(decoder.pending_length(), 4u);
  decoder.feed("cd", 2);
  auto last = decoder.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, "abcd");
}

TEST(ConsoleFrames, DecoderGivesBackABigBufferOnceItsFrameIsOut) {
  console::AgentFrameDecoder decoder;
  const std::size_t big = 8 * 1024 * 1024;
  // Read big-endian, 00 80 00 00 is 0x800000, which is 8388608, exactly big.
  std::string wire = bytes({0, 0x00, 0x80, 0x00, 0x00}) + std::string(big, 'x');
  wire += bytes({1, 0, 0, 0, 3}) + "ab";  // the next frame has begun in the same read
  for (std::size_t at = 0; at < wire.size(); at += 65536) {
    decoder.feed(wire.data() + at, std::min<std::size_t>(65536, wire.size() - at));
  }
  // Fed in 64 KiB pieces, the decoder holds every byte until next() takes a frame out.
  EXPECT_EQ(decoder.held(), wire.size());
  auto frame = decoder.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), big);
  // 7 is the 5-byte header plus "ab" of the next frame. Once the 8 MiB frame is out, the buffer's
  // capacity must fall to KEPT_CAPACITY or below.
  EXPECT_EQ(decoder.held(), 7u);
  EXPECT_LE(decoder.capacity(), console::AgentFrameDecoder::KEPT_CAPACITY);
  decoder.feed("c", 1);
  auto rest = decoder.next();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->payload, "abc");
}

TEST(ConsoleFrames, JpegSizeReadsTheFrameHeaderOfARealPicture) {
  const auto size = console::jpeg_size(real_jpeg(320, 200));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320);
  EXPECT_EQ(size->height, 200);
}

TEST(ConsoleFrames, JpegSizeRefusesWhatIsNoCompleteHeader) {
  const std::string jpeg = real_jpeg(64, 48);
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not a JPEG", "GIF89a and more bytes"},
      {"cut inside the segments", jpeg.substr(0, 30)},
      {"scan before any frame header", bytes({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 2, 3, 4, 5, 6})},
      {"segment length below 2", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0, 0, 0})},
  };
  // Each case must give no size: empty data, data that is not a JPEG, a picture cut at 30 bytes, a
  // scan before any frame header, and a segment whose length field is below 2.
  for (const auto& c : cases) EXPECT_FALSE(console::jpeg_size(c.data)) << c.what;
}

// A JPEG is self-contained, as is H.264 data holding a start-coded IDR slice (NAL header 0x65). A
// P slice (0x41) is not. The bytes 00 00 03 01 65 hold no 00 00 01 start code, so their 0x65 does
// not count.
TEST(ConsoleFrames, SelfContainedPictures) {
  const struct {
    const char* what;
    std::string payload;
    bool expected;
  } cases[] = {
      {"JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0}), true},
      {"SPS, PPS and IDR", bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}), true},
      {"IDR alone, three-byte start code", bytes({0, 0, 1, 0x65, 9}), true},
      {"P slice", bytes({0, 0, 0, 1, 0x41, 9, 9}), false},
      {"P slice whose data holds 00 00 03 01 65 (no start code)",
       bytes({0, 0, 0, 1, 0x41, 0x10, 0, 0, 3, 1, 0x65}), false},
      {"empty", "", false},
  };
  // The case name is printed on failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(console::is_self_contained_picture(c.payload), c.expected) << c.what;
}

TEST(ConsoleFrames, ShotSummaryNamesSizeBytesAndFile) {
  const std::string jpeg = real_jpeg(160, 90);
  EXPECT_EQ(console::shot_summary(jpeg, "out/shot-3.jpg"),
            "shot: 160x90 JPEG, " + std::to_string(jpeg.size()) + " bytes, saved out/shot-3.jpg");
  // Data with no readable JPEG header is still summarised, with its size reported as unknown.
  EXPECT_EQ(console::shot_summary("xyz", "out/shot-4.jpg"), "shot: picture of unknown size, 3 bytes, saved out/shot-4.jpg");
}

}  // namespace
