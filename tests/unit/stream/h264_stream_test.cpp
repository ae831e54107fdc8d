// The stream with the real OpenH264 encoder: the output is a valid H.264 stream for a decoder,
// and a key frame request turns the next picture into an IDR picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "stream/h264_encoder.h"
#include "stream_test_support.h"

namespace mero {
namespace {

using namespace std::chrono_literals;

// A dark frame with a bright square that moves with `step`.
ScreenFrame moving_square(uint32_t width, uint32_t height, int step) {
  ScreenFrame f = test::solid_frame(width, height, 30);
  const uint32_t x0 = static_cast<uint32_t>(step * 8) % (width - 40), y0 = static_cast<uint32_t>(step * 5) % (height - 40);
  for (uint32_t y = y0; y < y0 + 40; ++y) {
    for (uint32_t x = x0; x < x0 + 40; ++x) {
      uint8_t* p = &f.pixels[(std::size_t{y} * width + x) * 4];
      p[0] = 40;
      p[1] = 200;
      p[2] = 250;
    }
  }
  return f;
}

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& bytes) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      out.push_back(bytes[i + 3] & 0x1F);
      i += 2;
    }
  }
  return out;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct RealStream {
  test::StreamHarness h;
  int step = 0;

  explicit RealStream(uint32_t width, uint32_t height) {
    h.make_h264 = make_h264_encoder;
    h.capture = [this, width, height](ScreenFrame& f) {
      f = moving_square(width, height, ++step);
      return Status{};
    };
  }
};

TEST(H264Stream, DecodesWithFfmpegToTheScaledSizeAndPictureCount) {
  RealStream s(640, 360);
  s.h.on_send = [&](const test::SentPicture&) -> Status {
    if (s.h.sent.size() == 30) s.h.control.running->store(false);
    return {};
  };
  s.h.control.keyframe->store(true);
  s.h.run(StreamSettings{320, 1'000'000, StreamCodec::H264});
  ASSERT_EQ(s.h.sent.size(), 30u);
  EXPECT_EQ(nal_types(s.h.sent[0].bytes).front(), 7) << "starts with the sequence parameters";
  EXPECT_TRUE(contains(nal_types(s.h.sent[0].bytes), 5));

  const auto path = std::filesystem::temp_directory_path() / ("mero-h264-" + std::to_string(::getpid()) + ".h264");
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : s.h.sent) out.write(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  }
  const std::string probe = run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
      "-of csv=p=0 '" + path.string() + "' 2>&1");
  std::filesystem::remove(path);
  EXPECT_EQ(probe, "320,180,30");
}

TEST(H264Stream, KeyFrameRequestMakesTheNextPictureAnIdrPicture) {
  RealStream s(320, 240);
  s.h.on_send = [&](const test::SentPicture&) -> Status {
    if (s.h.sent.size() == 6) s.h.control.keyframe->store(true);
    if (s.h.sent.size() == 9) s.h.control.running->store(false);
    return {};
  };
  s.h.run(StreamSettings{320, 2'000'000, StreamCodec::H264});
  ASSERT_EQ(s.h.sent.size(), 9u);
  EXPECT_TRUE(contains(nal_types(s.h.sent[0].bytes), 5)) << "a new encoder starts with an IDR picture";
  for (std::size_t i = 1; i < 6; ++i) EXPECT_FALSE(contains(nal_types(s.h.sent[i].bytes), 5)) << i;
  EXPECT_TRUE(contains(nal_types(s.h.sent[6].bytes), 5));
  EXPECT_FALSE(contains(nal_types(s.h.sent[7].bytes), 5));
}

// An encoder told which rows were drawn on converts only those (in whole pairs) and keeps the
// rest of its previous picture: its output is that of an encoder converting every picture whole.
TEST(H264Encoder, ConvertingOnlyTheDrawnRowsGivesTheSameStreamAsConvertingAll) {
  constexpr uint32_t W = 64, H = 48;
  std::vector<uint8_t> picture(std::size_t{W} * H * 4);
  uint32_t seed = 5;
  for (auto& b : picture) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  auto made_told = make_h264_encoder(W, H, 1'000'000);
  auto made_whole = make_h264_encoder(W, H, 1'000'000);
  ASSERT_TRUE(made_told.ok() && made_whole.ok());
  VideoEncoder& told = **made_told;
  VideoEncoder& whole = **made_whole;
  struct Step {
    uint32_t first, end;  // rows changed
    RowSpan drawn;        // what the encoder is told
  } steps[] = {
      {0, 0, RowSpan::all()},        // the first picture
      {13, 31, RowSpan{13, 31}},     // odd first row, odd last row
      {0, 0, RowSpan::none()},       // nothing drawn
      {46, 48, RowSpan{46, 48}},     // the last pair
      {0, 1, RowSpan{0, 1}},         // the first row only
      {20, 20, RowSpan{20, 20}},     // drawn over with the same pixels
  };
  for (const Step& step : steps) {
    for (uint32_t row = step.first; row < step.end; ++row) {
      for (uint32_t i = 0; i < W * 4; ++i) picture[std::size_t{row} * W * 4 + i] ^= static_cast<uint8_t>(0x35 + i);
    }
    const auto a = told.encode(picture, false, step.drawn);
    ASSERT_TRUE(a.ok());
    const std::vector<uint8_t> from_told(a->begin(), a->end());
    const auto b = whole.encode(picture, false, RowSpan::all());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(from_told, std::vector<uint8_t>(b->begin(), b->end())) << "rows " << step.first << "-" << step.end;
  }
}

}  // namespace
}  // namespace mero
