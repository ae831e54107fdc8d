#include "screen/frame_scaler.h"

#include "screen/scale_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace mero {
namespace {

std::vector<uint8_t> random_frame(uint32_t width, uint32_t height, unsigned seed) {
  std::vector<uint8_t> pixels(std::size_t{width} * height * 4);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const uint32_t word = rng();
    std::memcpy(&pixels[i], &word, 4);
  }
  return pixels;
}

struct SizeCase {
  uint32_t width, height, requested_width, max_side;
  uint32_t want_width, want_height;
};

// Every size example of the capture, screenshot and stream documentation, plus the edges.
TEST(ScaledSize, FollowsTheFactorTruncationAndEvenRules) {
  const SizeCase cases[] = {
      {2560, 1440, 1280, 1920, 1280, 720},  // H.264 stream at width 1280
      {2560, 1440, 1280, 1600, 1280, 720},  // the same desktop in JPEG mode
      {1366, 768, 1280, 1600, 1280, 718},   // 719.6 truncated, then even
      {1366, 768, 1280, 1920, 1280, 718},
      {1080, 1920, 1280, 1600, 900, 1600},  // portrait: the long side wins
      {1920, 1080, 1920, 1920, 1920, 1080}, // unchanged
      {1919, 1079, 1920, 1920, 1918, 1078}, // factor 1, odd sides rounded down
      {1920, 1080, 1280, 1600, 1280, 720},  // screenshot without width
      {1920, 1080, 1600, 1600, 1600, 900},  // screenshot width 1600 (and 5000 after the limit)
      {1920, 1080, 320, 1600, 320, 180},    // screenshot width 100 raised to 320
      {1280, 1024, 1280, 1600, 1280, 1024}, // no scaling needed
      {3840, 2160, 1920, 1920, 1920, 1080}, // H.264 at width 1920
      {3840, 2160, 1920, 1600, 1600, 900},  // JPEG at width 1920
      {1920, 1080, 10, 1600, 64, 36},       // requested width below 64 counts as 64
      {0, 0, 1280, 1600, 2, 2},             // nothing to scale still gives 2 × 2
      {4294967295u, 4294967295u, 1280, 1600, 2, 2},  // negative as signed: taken as 1
      {1920, 1080, 4294967295u, 0, 2, 2},   // no room at all
      {3, 3, 1280, 1600, 2, 2},
  };
  for (const SizeCase& c : cases) {
    const ScaledSize s = scaled_size(c.width, c.height, c.requested_width, c.max_side);
    EXPECT_EQ(s.width, c.want_width) << c.width << "x" << c.height << " req " << c.requested_width << " max "
                                     << c.max_side;
    EXPECT_EQ(s.height, c.want_height) << c.width << "x" << c.height << " req " << c.requested_width << " max "
                                       << c.max_side;
  }
}

TEST(ScaleFrame, UnchangedSizeIsAViewOfTheInputWithItsBytesUntouched) {
  std::vector<uint8_t> pixels = random_frame(64, 32, 1);
  const std::vector<uint8_t> before = pixels;
  const ScaledFrame out = scale_frame(pixels, 64, 32, 1280, 1920);
  EXPECT_TRUE(out.is_view());
  EXPECT_EQ(out.width, 64u);
  EXPECT_EQ(out.height, 32u);
  EXPECT_EQ(out.pixels().data(), pixels.data());
  EXPECT_EQ(pixels, before);
}

TEST(ScaleFrame, EachChannelIsTheTruncatedMeanOfFourSamplesOfItsBlock) {
  // 8 × 8 reduced to 2 × 2: each output pixel reads its 4 × 4 block at (0,0), (1,0), (0,1) and
  // (1,1) relative to the block; the other twelve pixels of the block do not count.
  std::vector<uint8_t> pixels(8 * 8 * 4, 0);
  auto set = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &pixels[(y * 8 + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 7;
  };
  set(0, 0, 10, 200, 0);
  set(1, 0, 11, 201, 255);
  set(0, 1, 11, 202, 255);
  set(1, 1, 11, 203, 255);
  set(2, 2, 255, 255, 255);  // centre of the block, not a sample
  set(3, 3, 255, 255, 255);
  const ScaledFrame out = scale_frame(pixels, 8, 8, 1280, 2);
  ASSERT_FALSE(out.is_view());
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 2u);
  const auto p = out.pixels();
  EXPECT_EQ(p[0], 10);   // (10 + 11 + 11 + 11) / 4 = 10.75, truncated
  EXPECT_EQ(p[1], 201);  // (200 + 201 + 202 + 203) / 4 = 201.5
  EXPECT_EQ(p[2], 191);  // (0 + 255 × 3) / 4 = 191.25
  for (std::size_t i = 3; i < p.size(); i += 4) EXPECT_EQ(p[i], 255);
}

// The four-sample filter written out directly from its definition, one pixel at a time.
std::vector<uint8_t> reference_scale(const std::vector<uint8_t>& src, uint64_t w, uint64_t h, uint64_t ow,
                                     uint64_t oh) {
  std::vector<uint8_t> out(ow * oh * 4);
  for (uint64_t y = 0; y < oh; ++y) {
    const uint64_t y0 = y * h / oh, y1 = (y + 1) * h / oh;
    const uint64_t ylast = std::min(std::max(y1, y0 + 1), h) - 1, ym = (y0 + ylast) / 2;
    for (uint64_t x = 0; x < ow; ++x) {
      const uint64_t x0 = x * w / ow, x1 = (x + 1) * w / ow;
      const uint64_t xlast = std::min(std::max(x1, x0 + 1), w) - 1, xm = (x0 + xlast) / 2;
      for (int c = 0; c < 3; ++c) {
        const unsigned sum = src[(y0 * w + x0) * 4 + c] + src[(y0 * w + xm) * 4 + c] + src[(ym * w + x0) * 4 + c] +
                             src[(ym * w + xm) * 4 + c];
        out[(y * ow + x) * 4 + c] = static_cast<uint8_t>(sum >> 2);
      }
      out[(y * ow + x) * 4 + 3] = 255;
    }
  }
  return out;
}

TEST(ScaleFrame, MatchesTheFilterDefinitionForReductionsAndOddSides) {
  const SizeCase cases[] = {
      {1919, 1079, 1920, 1920, 1918, 1078},  // factor 1: one row and column dropped, spread out
      {640, 480, 320, 1920, 320, 240},
      {333, 777, 100, 500, 0, 0},            // portrait, odd, long-side limit
      {97, 61, 64, 1920, 0, 0},
      {5, 3, 1280, 1920, 4, 2},
  };
  unsigned seed = 10;
  for (const SizeCase& c : cases) {
    const std::vector<uint8_t> src = random_frame(c.width, c.height, seed++);
    FrameScaler scaler;
    const ScaledView out = scaler.scale(src, c.width, c.height, c.requested_width, c.max_side);
    if (c.want_width != 0) {
      EXPECT_EQ(out.width, c.want_width);
      EXPECT_EQ(out.height, c.want_height);
    }
    const std::vector<uint8_t> got(out.pixels.begin(), out.pixels.end());
    EXPECT_EQ(got, reference_scale(src, c.width, c.height, out.width, out.height)) << c.width << "x" << c.height;
  }
}

// Every implementation the processor runs gives the reference's bytes: odd widths that leave
// every possible tail after the vector part, sides of 1 and 2, the last column and row of the
// source, and the scale cases of the capture, screenshot and stream documentation (on pictures
// of the real sizes, since the sampling pattern depends on the ratio).
TEST(ScaleRows, EveryImplementationMatchesTheReferenceOverSizesEdgesAndScaleCases) {
  struct Case {
    uint32_t width, height, requested_width, max_side;
  };
  std::vector<Case> cases = {
      {2560, 1440, 1280, 1920}, {1366, 768, 1280, 1600}, {1080, 1920, 1280, 1600}, {1919, 1079, 1920, 1920},
      {1920, 1080, 1280, 1920}, {1920, 1080, 1280, 1600}, {1920, 1080, 320, 1600},  {3840, 2160, 1920, 1920},
      {3840, 2160, 1920, 1600}, {1920, 1080, 10, 1600},   {1280, 1024, 1280, 1600}, {1, 1, 1280, 1600},
      {2, 2, 1280, 1600},       {1, 9, 1280, 1600},       {9, 1, 1280, 1600},       {640, 480, 320, 1920},
  };
  // Output widths 2..40 (every remainder after groups of four and eight) from odd source widths.
  for (uint32_t out = 2; out <= 40; out += 2) cases.push_back({out * 3 + 1, 7, out, 1920});
  for (uint32_t w = 3; w <= 41; w += 2) cases.push_back({w, 5, 1920, 1920});  // factor 1, odd: 1 column dropped

  unsigned seed = 100;
  for (const Case& c : cases) {
    const std::vector<uint8_t> src = random_frame(c.width, c.height, seed++);
    const ScaledSize size = scaled_size(c.width, c.height, c.requested_width, c.max_side);
    const std::vector<uint8_t> want = reference_scale(src, std::max(c.width, 1u), std::max(c.height, 1u), size.width,
                                                      size.height);
    FrameScaler scaler;  // the implementation the product chose
    const ScaledView chosen = scaler.scale(src, c.width, c.height, c.requested_width, c.max_side);
    if (chosen.is_input) continue;  // nothing resampled
    EXPECT_EQ(std::vector<uint8_t>(chosen.pixels.begin(), chosen.pixels.end()), want)
        << c.width << "x" << c.height << " to " << size.width << "x" << size.height;

    // Each implementation on its own, through the same sampling as scale() uses.
    std::vector<int32_t> first(size.width), middle(size.width);
    for (uint32_t x = 0; x < size.width; ++x) {
      const uint64_t x0 = uint64_t{x} * c.width / size.width, x1 = uint64_t{x + 1} * c.width / size.width;
      const uint64_t last = std::min<uint64_t>(std::max(x1, x0 + 1), c.width) - 1;
      first[x] = static_cast<int32_t>(x0 * 4);
      middle[x] = static_cast<int32_t>((x0 + last) / 2 * 4);
    }
    for (const SimdLevel level : available_simd_levels()) {
      const ScaleRowFn row = scale_row_for(level);
      std::vector<uint8_t> got(std::size_t{size.width} * size.height * 4, 0);
      for (uint32_t y = 0; y < size.height; ++y) {
        const uint64_t y0 = uint64_t{y} * c.height / size.height, y1 = uint64_t{y + 1} * c.height / size.height;
        const uint64_t last = std::min<uint64_t>(std::max(y1, y0 + 1), c.height) - 1;
        const std::size_t stride = std::size_t{c.width} * 4;
        row(src.data() + y0 * stride, src.data() + (y0 + last) / 2 * stride, first.data(), middle.data(), size.width,
            got.data() + std::size_t{y} * size.width * 4);
      }
      EXPECT_EQ(got, want) << simd_level_name(level) << " " << c.width << "x" << c.height << " to " << size.width
                           << "x" << size.height;
    }
  }
}

TEST(FrameScaler, ReusesItsTablesAcrossSizeChanges) {
  FrameScaler scaler;
  const std::vector<uint8_t> big = random_frame(400, 300, 3);
  const std::vector<uint8_t> small = random_frame(200, 100, 4);
  for (int round = 0; round < 2; ++round) {
    ScaledView a = scaler.scale(big, 400, 300, 100, 1920);
    EXPECT_EQ(std::vector<uint8_t>(a.pixels.begin(), a.pixels.end()), reference_scale(big, 400, 300, 100, 74));
    ScaledView b = scaler.scale(small, 200, 100, 100, 1920);
    EXPECT_EQ(std::vector<uint8_t>(b.pixels.begin(), b.pixels.end()), reference_scale(small, 200, 100, 100, 50));
  }
}

TEST(FrameScaler, ShortBufferGivesBlackInsteadOfReadingPastIt) {
  FrameScaler scaler;
  const std::vector<uint8_t> tiny(16, 200);
  const ScaledView out = scaler.scale(tiny, 4294967295u, 4294967295u, 1280, 1600);
  EXPECT_EQ(out.width, 2u);
  const ScaledView out2 = scaler.scale(tiny, 1920, 1080, 1280, 1600);
  ASSERT_EQ(out2.width, 1280u);
  ASSERT_EQ(out2.height, 720u);
  EXPECT_EQ(out2.pixels[0], 0);
  EXPECT_EQ(out2.pixels[3], 255);
}

}  // namespace
}  // namespace mero
