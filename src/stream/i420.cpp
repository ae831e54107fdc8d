#include "stream/i420.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define MERO_I420_SSE2 1
#endif

namespace mero {
namespace {

inline uint8_t luma(int r, int g, int b) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }

// Columns [from, width) of one pair of rows, one 2 × 2 block at a time.
void convert_blocks(const uint8_t* top, const uint8_t* bottom, uint32_t from, uint32_t width, uint8_t* y_top,
                    uint8_t* y_bottom, uint8_t* u_row, uint8_t* v_row) {
  for (uint32_t x = from; x < width; x += 2) {
    const uint8_t* a = top + x * 4;
    const uint8_t* b = bottom + x * 4;
    y_top[x] = luma(a[2], a[1], a[0]);
    y_top[x + 1] = luma(a[6], a[5], a[4]);
    y_bottom[x] = luma(b[2], b[1], b[0]);
    y_bottom[x + 1] = luma(b[6], b[5], b[4]);
    const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    u_row[x / 2] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl) >> 8) + 128);
    v_row[x / 2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl) >> 8) + 128);
  }
}

#ifdef MERO_I420_SSE2
// Eight pixels of one row: their blue, green and red bytes as eight 16-bit lanes each.
struct Channels {
  __m128i b, g, r;
};

inline Channels load8(const uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i byte = _mm_set1_epi32(0xFF);
  auto pick = [&](int shift) {
    const __m128i l = _mm_and_si128(_mm_srli_epi32(lo, shift), byte);
    const __m128i h = _mm_and_si128(_mm_srli_epi32(hi, shift), byte);
    return _mm_packs_epi32(l, h);
  };
  return {pick(0), pick(8), pick(16)};
}

// ((66R + 129G + 25B) >> 8) + 16 per lane. The sum reaches at most 56100, so it fits an
// unsigned 16-bit lane (the products are taken modulo 2^16, which the sum undoes).
inline __m128i luma8(const Channels& c) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)),
                                                  _mm_mullo_epi16(c.g, _mm_set1_epi16(129))),
                                    _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// The rounded mean of each 2 × 2 block: four 16-bit values in the low half of the lanes.
inline __m128i block_mean(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i sums = _mm_add_epi32(_mm_madd_epi16(top, ones), _mm_madd_epi16(bottom, ones));
  const __m128i mean = _mm_srli_epi32(_mm_add_epi32(sums, _mm_set1_epi32(2)), 2);
  return _mm_packs_epi32(mean, mean);
}

// ((cr·R + cg·G + cb·B) >> 8) + 128 with an arithmetic shift; the sum stays within ±28560.
inline __m128i chroma(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)),
                                                  _mm_mullo_epi16(g, _mm_set1_epi16(cg))),
                                    _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

inline void store8(uint8_t* out, __m128i lanes) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lanes, lanes));
}
inline void store4(uint8_t* out, __m128i lanes) {
  const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(lanes, lanes));
  std::memcpy(out, &packed, 4);
}
#endif

}  // namespace

void bgrx_to_i420(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
  const std::size_t stride = std::size_t{width} * 4;
  const uint32_t half_width = width / 2;
  for (uint32_t row = 0; row + 1 < height; row += 2) {
    const uint8_t* top = bgrx + row * stride;
    const uint8_t* bottom = top + stride;
    uint8_t* y_top = y + std::size_t{row} * width;
    uint8_t* y_bottom = y_top + width;
    uint8_t* u_row = u + std::size_t{row / 2} * half_width;
    uint8_t* v_row = v + std::size_t{row / 2} * half_width;
    uint32_t x = 0;
#ifdef MERO_I420_SSE2
    for (; x + 8 <= width; x += 8) {
      const Channels a = load8(top + std::size_t{x} * 4);
      const Channels b = load8(bottom + std::size_t{x} * 4);
      store8(y_top + x, luma8(a));
      store8(y_bottom + x, luma8(b));
      const __m128i r = block_mean(a.r, b.r), g = block_mean(a.g, b.g), bl = block_mean(a.b, b.b);
      store4(u_row + x / 2, chroma(r, g, bl, -38, -74, 112));
      store4(v_row + x / 2, chroma(r, g, bl, 112, -94, -18));
    }
#endif
    convert_blocks(top, bottom, x, width & ~1u, y_top, y_bottom, u_row, v_row);
  }
}

}  // namespace mero
