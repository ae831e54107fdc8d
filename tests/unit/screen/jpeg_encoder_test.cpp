#include "screenshot/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <map>

#include <jpeglib.h>

namespace mero {
namespace {

// The example tables of the JPEG standard's Annex K, in natural (row-major) order.
constexpr int LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                            24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural index of each position of the zig-zag order the file stores tables in.
constexpr int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int ijg_scaled(int entry, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  return std::clamp((entry * scale + 50) / 100, 1, 255);
}

struct Segment {
  uint8_t marker;
  std::vector<uint8_t> body;  // without marker and length
};

// The marker segments before the scan data.
std::vector<Segment> header_segments(const std::vector<uint8_t>& jpeg) {
  std::vector<Segment> out;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t marker = jpeg[i + 1];
    const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    out.push_back({marker, std::vector<uint8_t>(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length)});
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  return out;
}

// Four quadrants: red, green, blue and white.
std::vector<uint8_t> quadrants(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(std::size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &p[(std::size_t{y} * w + x) * 4];
      const bool right = x >= w / 2, bottom = y >= h / 2;
      uint8_t r = 0, g = 0, b = 0;
      if (!right && !bottom) r = 255;
      if (right && !bottom) g = 255;
      if (!right && bottom) b = 255;
      if (right && bottom) r = g = b = 255;
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 0x5A;  // never read
    }
  }
  return p;
}

struct Decoded {
  bool ok = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

struct DecodeErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void decode_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<DecodeErrors*>(cinfo->err)->jump, 1);
}

bool decode_into(const std::vector<uint8_t>& jpeg, jpeg_decompress_struct* cinfo, DecodeErrors* errors,
                 Decoded* out) {
  cinfo->err = jpeg_std_error(&errors->pub);
  errors->pub.error_exit = decode_error_exit;
  if (setjmp(errors->jump) != 0) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(cinfo, TRUE);
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  out->width = cinfo->output_width;
  out->height = cinfo->output_height;
  out->rgb.resize(std::size_t{out->width} * out->height * 3);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out->rgb.data() + std::size_t{cinfo->output_scanline} * out->width * 3;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

Decoded decode(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  jpeg_decompress_struct cinfo{};
  DecodeErrors errors{};
  out.ok = decode_into(jpeg, &cinfo, &errors, &out);
  return out;
}

TEST(JpegEncoder, WritesAJfif102BaselineHeaderWithScaledAnnexKTables) {
  const std::vector<uint8_t> pixels = quadrants(64, 48);
  for (const int quality : {70, 55}) {
    SCOPED_TRACE(quality);
    const auto jpeg = encode_jpeg(pixels, 64, 48, 1280, quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
    EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);

    const auto segments = header_segments(*jpeg);
    ASSERT_FALSE(segments.empty());
    // APP0 first: "JFIF\0", version 1.02, density unit 0, density 1:1, no thumbnail.
    EXPECT_EQ(segments[0].marker, 0xE0);
    const std::vector<uint8_t> app0 = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(segments[0].body, app0);

    std::map<int, std::vector<int>> tables;
    int huffman_tables = 0;
    bool sof0 = false;
    for (const Segment& s : segments) {
      EXPECT_FALSE(s.marker >= 0xE1 && s.marker <= 0xEF) << "no other application segment";
      EXPECT_NE(s.marker, 0xDD) << "no restart interval";
      EXPECT_FALSE(s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 &&
                   s.marker != 0xCC)
          << "baseline only";
      if (s.marker == 0xC0) {
        sof0 = true;
        // precision 8, height 48, width 64, three components Y 2×2, Cb 1×1, Cr 1×1.
        const std::vector<uint8_t> want = {8, 0, 48, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
        EXPECT_EQ(s.body, want);
      }
      if (s.marker == 0xDB) {
        for (std::size_t i = 0; i + 65 <= s.body.size(); i += 65) {
          ASSERT_EQ(s.body[i] >> 4, 0) << "8-bit table entries";
          tables[s.body[i] & 0x0F] = std::vector<int>(s.body.begin() + i + 1, s.body.begin() + i + 65);
        }
      }
      if (s.marker == 0xC4) {
        // Standard tables carry 12 DC or 162 AC symbols; optimised ones usually fewer.
        for (std::size_t i = 0; i + 17 <= s.body.size();) {
          int symbols = 0;
          for (int k = 1; k <= 16; ++k) symbols += s.body[i + k];
          EXPECT_EQ(symbols, (s.body[i] >> 4) == 0 ? 12 : 162);
          if ((s.body[i] & 0xF0) == 0 && (s.body[i] & 0x0F) == 0) {
            const std::vector<uint8_t> dc_luma_bits = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(std::vector<uint8_t>(s.body.begin() + i + 1, s.body.begin() + i + 17), dc_luma_bits);
          }
          ++huffman_tables;
          i += 17 + symbols;
        }
      }
    }
    EXPECT_TRUE(sof0);
    EXPECT_EQ(huffman_tables, 4);
    ASSERT_EQ(tables.size(), 2u);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(tables[0][i], ijg_scaled(LUMA[ZIGZAG[i]], quality)) << "luma " << i;
      EXPECT_EQ(tables[1][i], ijg_scaled(CHROMA[ZIGZAG[i]], quality)) << "chroma " << i;
    }
  }
}

TEST(JpegEncoder, DecodesToTheScaledSizeAndTheRightColours) {
  const std::vector<uint8_t> pixels = quadrants(640, 480);
  const auto jpeg = encode_jpeg(pixels, 640, 480, 320, 70);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const Decoded d = decode(*jpeg);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.width, 320u);
  ASSERT_EQ(d.height, 240u);
  auto at = [&](uint32_t x, uint32_t y) { return &d.rgb[(std::size_t{y} * d.width + x) * 3]; };
  const struct {
    uint32_t x, y;
    int r, g, b;
  } probes[] = {{80, 60, 255, 0, 0}, {240, 60, 0, 255, 0}, {80, 180, 0, 0, 255}, {240, 180, 255, 255, 255}};
  for (const auto& p : probes) {
    const uint8_t* px = at(p.x, p.y);
    EXPECT_NEAR(px[0], p.r, 8) << p.x << "," << p.y;
    EXPECT_NEAR(px[1], p.g, 8) << p.x << "," << p.y;
    EXPECT_NEAR(px[2], p.b, 8) << p.x << "," << p.y;
  }
}

TEST(JpegEncoder, KeepsTheLongerSideWithin1600) {
  const std::vector<uint8_t> pixels = quadrants(1080, 1920);
  const auto jpeg = encode_jpeg(pixels, 1080, 1920, 1920, 55);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const Decoded d = decode(*jpeg);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 900u);
  EXPECT_EQ(d.height, 1600u);
}

TEST(JpegEncoder, RefusesEmptyPicturesAndShortBuffers) {
  const std::vector<uint8_t> pixels(64 * 4, 0);
  const struct {
    uint32_t w, h;
    std::size_t bytes;
  } cases[] = {{0, 16, 64 * 4}, {16, 0, 64 * 4}, {16, 16, 64 * 4}, {4294967295u, 4294967295u, 64 * 4}, {16, 4, 0}};
  for (const auto& c : cases) {
    const auto jpeg = encode_jpeg(std::span<const uint8_t>(pixels).first(c.bytes), c.w, c.h, 1280, 70);
    ASSERT_FALSE(jpeg.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(jpeg.error().rfind("JPEG encode error: ", 0), 0u) << jpeg.error();
  }
}

}  // namespace
}  // namespace mero
