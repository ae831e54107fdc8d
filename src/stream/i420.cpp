/*
 * Converts BGRX pictures to I420. Each pair of rows yields two Y rows and one U and one V row from
 * the 2 × 2 block means. for_each_row_pair walks the row pairs, and one of three row converters
 * fills them: portable, SSE2 at 8 pixels, or AVX2 at 16 pixels. The vector converters hand the
 * remaining columns to convert_blocks, which uses the same integer formulas, so every path
 * produces the same bytes. bgrx_to_i420 picks a converter once per process.
 */
#include "stream/i420.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Set only for x86-64 builds, where SSE2 is always present. The SSE2 code therefore needs no
// target attribute, while the AVX2 code carries one and is chosen only at run time.
#define MERO_I420_X86 1
#endif

namespace mero {
namespace {

// Black maps to 16 and white to (220 × 255 >> 8) + 16 = 235, so the result always fits a byte.
inline uint8_t luma(int r, int g, int b) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }

// Columns [from, width) of one pair of rows, one 2 × 2 block at a time.
void convert_blocks(const uint8_t* top, const uint8_t* bottom, uint32_t from, uint32_t width, uint8_t* y_top,
                    uint8_t* y_bottom, uint8_t* u_row, uint8_t* v_row) {
  // Starts at an even `from` and stops before an even width; a last odd column is not converted.
  for (uint32_t x = from; x < width; x += 2) {
    const uint8_t* a = top + x * 4;
    const uint8_t* b = bottom + x * 4;
    y_top[x] = luma(a[2], a[1], a[0]);
    y_top[x + 1] = luma(a[6], a[5], a[4]);
    y_bottom[x] = luma(b[2], b[1], b[0]);
    y_bottom[x + 1] = luma(b[6], b[5], b[4]);
    // Each mean is rounded by adding 2 before dividing by 4. For example, 10, 11, 12 and 13 give
    // (46 + 2) >> 2 = 12.
    const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    // The shift of a negative sum is arithmetic, as in the vector paths. Grey 128, 128, 128 gives
    // coefficient sums of 0 for both U and V, so both are 128.
    u_row[x / 2] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl) >> 8) + 128);
    v_row[x / 2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl) >> 8) + 128);
  }
}

#ifdef MERO_I420_X86
// Eight pixels of one row: their blue, green and red bytes as eight 16-bit lanes each.
struct Channels {
  __m128i b, g, r;
};

__attribute__((always_inline)) inline Channels load8(const uint8_t* p) {
  // Reads 32 bytes, which is eight BGRX pixels; no alignment is needed.
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i byte = _mm_set1_epi32(0xFF);
  auto pick = [&](int shift) {
    const __m128i l = _mm_and_si128(_mm_srli_epi32(lo, shift), byte);
    const __m128i h = _mm_and_si128(_mm_srli_epi32(hi, shift), byte);
    // Every value is at most 255, so the signed saturating pack keeps it exactly.
    return _mm_packs_epi32(l, h);
  };
  return {pick(0), pick(8), pick(16)};
}

// ((66R + 129G + 25B) >> 8) + 16 per lane. The sum reaches at most 56100, so it fits an
// unsigned 16-bit lane (the products are taken modulo 2^16, which the sum undoes).
__attribute__((always_inline)) inline __m128i luma8(const Channels& c) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)),
                                                  _mm_mullo_epi16(c.g, _mm_set1_epi16(129))),
                                    _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// The rounded mean of each 2 × 2 block: four 16-bit values in the low half of the lanes.
__attribute__((always_inline)) inline __m128i block_mean(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi16(1);
  // madd with ones adds neighbouring 16-bit lanes into 32 bits, which gives the two horizontal
  // pixels of a block; adding the bottom row completes the four-pixel sum.
  const __m128i sums = _mm_add_epi32(_mm_madd_epi16(top, ones), _mm_madd_epi16(bottom, ones));
  const __m128i mean = _mm_srli_epi32(_mm_add_epi32(sums, _mm_set1_epi32(2)), 2);
  return _mm_packs_epi32(mean, mean);
}

// ((cr·R + cg·G + cb·B) >> 8) + 128 with an arithmetic shift; the sum stays within ±28560.
__attribute__((always_inline)) inline __m128i chroma(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)),
                                                  _mm_mullo_epi16(g, _mm_set1_epi16(cg))),
                                    _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  // Adding 128 can leave a lane outside 0 to 255; the unsigned saturating pack in the store clamps
  // it.
  return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

__attribute__((always_inline)) inline void store8(uint8_t* out, __m128i lanes) {
  // Writes only the low eight bytes, one per lane.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lanes, lanes));
}
__attribute__((always_inline)) inline void store4(uint8_t* out, __m128i lanes) {
  // The low four bytes are the four block values; memcpy writes them without an aligned store.
  const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(lanes, lanes));
  std::memcpy(out, &packed, 4);
}

// Sixteen pixels of one row as 16-bit lanes per channel, in pixel order: the two 32-byte loads
// are regrouped by 128-bit halves first, since the packing instructions work within halves.
struct Channels16 {
  __m256i b, g, r;
};

__attribute__((target("avx2"), always_inline)) inline Channels16 load16(const uint8_t* p) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i lo = _mm256_permute2x128_si256(first, second, 0x20);  // pixels 0-3 | 8-11
  const __m256i hi = _mm256_permute2x128_si256(first, second, 0x31);  // pixels 4-7 | 12-15
  const __m256i byte = _mm256_set1_epi32(0xFF);
  // The pack works within each 128-bit half. Its low half takes pixels 0-3 then 4-7, and its high
  // half takes 8-11 then 12-15, so the lanes end up in pixel order.
  const __m256i b = _mm256_packs_epi32(_mm256_and_si256(lo, byte), _mm256_and_si256(hi, byte));
  const __m256i g = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 8), byte),
                                       _mm256_and_si256(_mm256_srli_epi32(hi, 8), byte));
  const __m256i r = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 16), byte),
                                       _mm256_and_si256(_mm256_srli_epi32(hi, 16), byte));
  return {b, g, r};
}

__attribute__((target("avx2"), always_inline)) inline __m256i luma16(__m256i r, __m256i g, __m256i b) {
  const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(66)),
                                                        _mm256_mullo_epi16(g, _mm256_set1_epi16(129))),
                                       _mm256_mullo_epi16(b, _mm256_set1_epi16(25)));
  return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

// The rounded means of the eight 2 × 2 blocks, as 16-bit lanes 0-3 of each half (blocks 0-3
// in the low half, 4-7 in the high half).
__attribute__((target("avx2"), always_inline)) inline __m256i block_mean16(__m256i top, __m256i bottom) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i sums = _mm256_add_epi32(_mm256_madd_epi16(top, ones), _mm256_madd_epi16(bottom, ones));
  const __m256i mean = _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(2)), 2);
  // The pack duplicates each half's four means into that half's upper lanes, which the store
  // ignores.
  return _mm256_packs_epi32(mean, mean);
}

__attribute__((target("avx2"), always_inline)) inline __m256i chroma16(__m256i r, __m256i g, __m256i b, short cr,
                                                                      short cg, short cb) {
  const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(cr)),
                                                        _mm256_mullo_epi16(g, _mm256_set1_epi16(cg))),
                                       _mm256_mullo_epi16(b, _mm256_set1_epi16(cb)));
  return _mm256_add_epi16(_mm256_srai_epi16(sum, 8), _mm256_set1_epi16(128));
}

__attribute__((target("avx2"), always_inline)) inline void store16(uint8_t* out, __m256i lanes) {
  // Bytes 0-7 of each half hold the sixteen values in order.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lanes, lanes), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

__attribute__((target("avx2"), always_inline)) inline void store8_blocks(uint8_t* out, __m256i lanes) {
  const __m256i packed = _mm256_packus_epi16(lanes, lanes);
  // The first four bytes of each half are blocks 0-3 and 4-7, written one after the other as the
  // eight U or V values of sixteen pixels.
  const int low = _mm_cvtsi128_si32(_mm256_castsi256_si128(packed));
  const int high = _mm_cvtsi128_si32(_mm256_extracti128_si256(packed, 1));
  std::memcpy(out, &low, 4);
  std::memcpy(out + 4, &high, 4);
}
#endif

// Rows of one 2 × 2 block row, with its output rows.
struct RowPair {
  const uint8_t* top;
  const uint8_t* bottom;
  uint8_t* y_top;
  uint8_t* y_bottom;
  uint8_t* u;
  uint8_t* v;
};

template <class RowFn>
void for_each_row_pair(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v,
                       RowFn convert_row) {
  const std::size_t stride = std::size_t{width} * 4;
  const uint32_t half_width = width / 2;
  // A last odd row has no partner and is not converted, and a height of 0 or 1 converts nothing.
  for (uint32_t row = 0; row + 1 < height; row += 2) {
    const uint8_t* top = bgrx + row * stride;
    uint8_t* y_top = y + std::size_t{row} * width;
    convert_row(RowPair{top, top + stride, y_top, y_top + width, u + std::size_t{row / 2} * half_width,
                        v + std::size_t{row / 2} * half_width});
  }
}

void convert_portable(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
  for_each_row_pair(bgrx, width, height, y, u, v, [width](const RowPair& p) {
    convert_blocks(p.top, p.bottom, 0, width & ~1u, p.y_top, p.y_bottom, p.u, p.v);
  });
}

#ifdef MERO_I420_X86
void convert_sse2(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
  for_each_row_pair(bgrx, width, height, y, u, v, [width](const RowPair& p) {
    uint32_t x = 0;
    // Eight pixels give eight Y values per row and four U and V values per pair of rows.
    for (; x + 8 <= width; x += 8) {
      const Channels a = load8(p.top + std::size_t{x} * 4);
      const Channels b = load8(p.bottom + std::size_t{x} * 4);
      store8(p.y_top + x, luma8(a));
      store8(p.y_bottom + x, luma8(b));
      const __m128i r = block_mean(a.r, b.r), g = block_mean(a.g, b.g), bl = block_mean(a.b, b.b);
      store4(p.u + x / 2, chroma(r, g, bl, -38, -74, 112));
      store4(p.v + x / 2, chroma(r, g, bl, 112, -94, -18));
    }
    convert_blocks(p.top, p.bottom, x, width & ~1u, p.y_top, p.y_bottom, p.u, p.v);
  });
}

__attribute__((target("avx2"))) void convert_row_avx2(const RowPair& p, uint32_t width) {
  uint32_t x = 0;
  // Sixteen pixels give eight U and eight V values.
  for (; x + 16 <= width; x += 16) {
    const Channels16 a = load16(p.top + std::size_t{x} * 4);
    const Channels16 b = load16(p.bottom + std::size_t{x} * 4);
    store16(p.y_top + x, luma16(a.r, a.g, a.b));
    store16(p.y_bottom + x, luma16(b.r, b.g, b.b));
    const __m256i r = block_mean16(a.r, b.r), g = block_mean16(a.g, b.g), bl = block_mean16(a.b, b.b);
    store8_blocks(p.u + x / 2, chroma16(r, g, bl, -38, -74, 112));
    store8_blocks(p.v + x / 2, chroma16(r, g, bl, 112, -94, -18));
  }
  // The remaining columns, fewer than sixteen, go through the scalar formulas.
  convert_blocks(p.top, p.bottom, x, width & ~1u, p.y_top, p.y_bottom, p.u, p.v);
}

void convert_avx2(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
  for_each_row_pair(bgrx, width, height, y, u, v, [width](const RowPair& p) { convert_row_avx2(p, width); });
}
#endif

}  // namespace

I420Fn i420_converter_for(SimdLevel level) {
#ifdef MERO_I420_X86
  // Only x86-64 builds can return the vector converters; every other build uses the portable one.
  if (level == SimdLevel::Avx2) return convert_avx2;
  if (level == SimdLevel::Sse2) return convert_sse2;
#endif
  (void)level;
  return convert_portable;
}

void bgrx_to_i420(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
  // A function-local static is initialised once and thread-safely, so the SIMD level is consulted
  // only on the first call.
  static const I420Fn convert = i420_converter_for(simd_level());
  convert(bgrx, width, height, y, u, v);
}

}  // namespace mero
