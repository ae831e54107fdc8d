#include "stream/i420.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace mero {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

std::vector<uint8_t> bgrx(const std::vector<Rgb>& pixels) {
  std::vector<uint8_t> out;
  for (const Rgb& p : pixels) out.insert(out.end(), {p.b, p.g, p.r, 0xEE});
  return out;
}

TEST(I420, MatchesHandComputedLumaAndChroma) {
  // A 4 × 2 picture: two 2 × 2 blocks.
  //   block 0: red, green / blue, white       block 1: (10,200,30) everywhere but one (11,200,30)
  const std::vector<Rgb> pixels = {
      {255, 0, 0}, {0, 255, 0}, {10, 200, 30}, {11, 200, 30},
      {0, 0, 255}, {255, 255, 255}, {11, 200, 30}, {11, 200, 30},
  };
  const std::vector<uint8_t> in = bgrx(pixels);
  std::vector<uint8_t> y(8), u(2), v(2);
  bgrx_to_i420(in.data(), 4, 2, y.data(), u.data(), v.data());

  // Y = ((66R + 129G + 25B) >> 8) + 16
  //   red 16830>>8=65 → 81; green 32895>>8=128 → 144; blue 6375>>8=24 → 40; white 56100>>8=219 → 235
  //   (10,200,30): 27210>>8=106 → 122; (11,200,30): 27276>>8=106 → 122
  EXPECT_EQ(y, (std::vector<uint8_t>{81, 144, 122, 122, 40, 235, 122, 122}));
  // Block 0 mean: R (255+0+0+255+2)>>2 = 128, G 128, B 128 → U = V = 128.
  // Block 1 mean: R (10+11+11+11+2)>>2 = 11 (rounded, not truncated), G 200, B 30.
  //   U = ((-38·11 - 74·200 + 112·30) >> 8) + 128 = (-11858 >> 8) + 128 = -47 + 128 = 81
  //   V = ((112·11 - 94·200 - 18·30) >> 8) + 128 = (-18108 >> 8) + 128 = -71 + 128 = 57
  EXPECT_EQ(u, (std::vector<uint8_t>{128, 81}));
  EXPECT_EQ(v, (std::vector<uint8_t>{128, 57}));
}

TEST(I420, CoversTheExtremesWithoutWrapping) {
  const std::vector<Rgb> black(4, Rgb{0, 0, 0});
  const std::vector<Rgb> white(4, Rgb{255, 255, 255});
  const std::vector<Rgb> blue(4, Rgb{0, 0, 255});
  const std::vector<Rgb> red(4, Rgb{255, 0, 0});
  struct Case {
    std::vector<Rgb> px;
    uint8_t y, u, v;
  } cases[] = {
      {black, 16, 128, 128},
      {white, 235, 128, 128},
      // U = (28560 >> 8) + 128 = 239; V = (-4590 >> 8) + 128 = -18 + 128 = 110
      {blue, 40, 239, 110},
      // U = (-9690 >> 8) + 128 = -38 + 128 = 90; V = (28560 >> 8) + 128 = 239
      {red, 81, 90, 239},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> in = bgrx(c.px);
    uint8_t y[4], u, v;
    bgrx_to_i420(in.data(), 2, 2, y, &u, &v);
    EXPECT_EQ(y[0], c.y);
    EXPECT_EQ(y[3], c.y);
    EXPECT_EQ(u, c.u);
    EXPECT_EQ(v, c.v);
  }
}

}  // namespace
}  // namespace mero

namespace mero {
namespace {

// The conversion written out per block from its formulas.
void reference_i420(const std::vector<uint8_t>& p, uint32_t w, uint32_t h, std::vector<uint8_t>& y,
                    std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
  auto at = [&](uint32_t x, uint32_t row, int c) { return int{p[(std::size_t{row} * w + x) * 4 + c]}; };
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t x = 0; x < w; ++x) {
      y[row * w + x] = static_cast<uint8_t>(((66 * at(x, row, 2) + 129 * at(x, row, 1) + 25 * at(x, row, 0)) >> 8) + 16);
    }
  }
  for (uint32_t row = 0; row < h; row += 2) {
    for (uint32_t x = 0; x < w; x += 2) {
      int m[3];
      for (int c = 0; c < 3; ++c) {
        m[c] = (at(x, row, c) + at(x + 1, row, c) + at(x, row + 1, c) + at(x + 1, row + 1, c) + 2) >> 2;
      }
      u[(row / 2) * (w / 2) + x / 2] = static_cast<uint8_t>(((-38 * m[2] - 74 * m[1] + 112 * m[0]) >> 8) + 128);
      v[(row / 2) * (w / 2) + x / 2] = static_cast<uint8_t>(((112 * m[2] - 94 * m[1] - 18 * m[0]) >> 8) + 128);
    }
  }
}

// Every implementation the processor runs, and the one the product chose, against the formulas:
// every even width up to 72 (each remainder after groups of eight and sixteen pixels), the
// stream's picture sizes, and pictures of extreme colours where the sums reach their bounds.
TEST(I420, EveryImplementationMatchesTheFormulasOverWidthsSizesAndExtremes) {
  std::mt19937 rng(5);
  struct Size {
    uint32_t w, h;
  };
  std::vector<Size> sizes;
  for (uint32_t w = 2; w <= 72; w += 2) sizes.push_back({w, w % 4 == 0 ? 2u : 6u});
  for (const Size s : {Size{1280, 720}, Size{1920, 1080}, Size{1280, 718}, Size{900, 1600}, Size{16, 16}}) {
    sizes.push_back(s);
  }
  for (const Size& s : sizes) {
    for (const int pattern : {0, 1}) {  // random bytes; only 0 and 255
      const uint32_t w = s.w, h = s.h;
      std::vector<uint8_t> p(std::size_t{w} * h * 4);
      for (auto& b : p) b = static_cast<uint8_t>(pattern == 0 ? rng() : (rng() & 1) * 255);
      const std::size_t luma = std::size_t{w} * h;
      std::vector<uint8_t> ry(luma), ru(luma / 4), rv(luma / 4);
      reference_i420(p, w, h, ry, ru, rv);
      auto check = [&](I420Fn convert, const char* name) {
        std::vector<uint8_t> y(luma, 1), u(luma / 4, 1), v(luma / 4, 1);
        convert(p.data(), w, h, y.data(), u.data(), v.data());
        EXPECT_TRUE(y == ry && u == ru && v == rv) << name << " " << w << "x" << h << " pattern " << pattern;
      };
      for (const SimdLevel level : available_simd_levels()) check(i420_converter_for(level), simd_level_name(level));
      check(bgrx_to_i420, "chosen");
    }
  }
}

}  // namespace
}  // namespace mero
