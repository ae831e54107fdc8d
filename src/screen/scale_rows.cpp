#include "screen/scale_rows.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define MERO_SCALE_X86 1
#endif

namespace mero {
namespace {

static_assert(std::endian::native == std::endian::little, "pixel words are read as little-endian");

constexpr uint32_t BR_MASK = 0x00ff00ffu;
constexpr uint32_t OPAQUE = 0xff000000u;

inline uint32_t load_pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Blue and red are summed in two 16-bit halves of one word, green (with the unused byte beside
// it) in another; four bytes of at most 255 cannot carry into the next half.
inline uint32_t mean_of_four(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  const uint32_t br = (a & BR_MASK) + (b & BR_MASK) + (c & BR_MASK) + (d & BR_MASK);
  const uint32_t g = ((a >> 8) & BR_MASK) + ((b >> 8) & BR_MASK) + ((c >> 8) & BR_MASK) + ((d >> 8) & BR_MASK);
  return ((br >> 2) & BR_MASK) | (((g >> 2) & 0xffu) << 8) | OPAQUE;
}

void row_tail(const uint8_t* top, const uint8_t* mid, const int32_t* first, const int32_t* middle, uint32_t from,
              uint32_t width, uint8_t* out) {
  for (uint32_t x = from; x < width; ++x) {
    const uint32_t v = mean_of_four(load_pixel(top + first[x]), load_pixel(top + middle[x]),
                                    load_pixel(mid + first[x]), load_pixel(mid + middle[x]));
    std::memcpy(out + std::size_t{x} * 4, &v, 4);
  }
}

void row_portable(const uint8_t* top, const uint8_t* mid, const int32_t* first, const int32_t* middle,
                  uint32_t width, uint8_t* out) {
  row_tail(top, mid, first, middle, 0, width, out);
}

#ifdef MERO_SCALE_X86
// The same word arithmetic as mean_of_four, four pixels to a register.
__attribute__((always_inline)) inline __m128i mean_of_four_sse2(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i br_mask = _mm_set1_epi32(static_cast<int>(BR_MASK));
  const __m128i br = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(a, br_mask), _mm_and_si128(b, br_mask)),
                                   _mm_add_epi32(_mm_and_si128(c, br_mask), _mm_and_si128(d, br_mask)));
  const __m128i g = _mm_add_epi32(
      _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), br_mask), _mm_and_si128(_mm_srli_epi32(b, 8), br_mask)),
      _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(c, 8), br_mask), _mm_and_si128(_mm_srli_epi32(d, 8), br_mask)));
  const __m128i out_br = _mm_and_si128(_mm_srli_epi32(br, 2), br_mask);
  const __m128i out_g = _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(g, 2), _mm_set1_epi32(0xff)), 8);
  return _mm_or_si128(_mm_or_si128(out_br, out_g), _mm_set1_epi32(static_cast<int>(OPAQUE)));
}

__attribute__((always_inline)) inline __m128i gather4(const uint8_t* row, const int32_t* at) {
  const __m128i p0 = _mm_cvtsi32_si128(static_cast<int>(load_pixel(row + at[0])));
  const __m128i p1 = _mm_cvtsi32_si128(static_cast<int>(load_pixel(row + at[1])));
  const __m128i p2 = _mm_cvtsi32_si128(static_cast<int>(load_pixel(row + at[2])));
  const __m128i p3 = _mm_cvtsi32_si128(static_cast<int>(load_pixel(row + at[3])));
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(p0, p1), _mm_unpacklo_epi32(p2, p3));
}

void row_sse2(const uint8_t* top, const uint8_t* mid, const int32_t* first, const int32_t* middle, uint32_t width,
              uint8_t* out) {
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i v = mean_of_four_sse2(gather4(top, first + x), gather4(top, middle + x), gather4(mid, first + x),
                                        gather4(mid, middle + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{x} * 4), v);
  }
  row_tail(top, mid, first, middle, x, width, out);
}

// Eight pixels per step. The samples are loaded one by one: the processor's gather instruction
// is slower than separate loads on many of the machines this runs on.
__attribute__((target("avx2"), always_inline)) inline __m256i gather8(const uint8_t* row, const int32_t* at) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(gather4(row, at)), gather4(row, at + 4), 1);
}

// Everything stays in registers (no 32-byte values on the stack, which 64-bit Windows does not
// align for us).
__attribute__((target("avx2"))) void row_avx2(const uint8_t* top, const uint8_t* mid, const int32_t* first,
                                              const int32_t* middle, uint32_t width, uint8_t* out) {
  const __m256i br_mask = _mm256_set1_epi32(static_cast<int>(BR_MASK));
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(OPAQUE));
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i a = gather8(top, first + x);
    const __m256i b = gather8(top, middle + x);
    const __m256i c = gather8(mid, first + x);
    const __m256i d = gather8(mid, middle + x);
    const __m256i br = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_and_si256(a, br_mask), _mm256_and_si256(b, br_mask)),
        _mm256_add_epi32(_mm256_and_si256(c, br_mask), _mm256_and_si256(d, br_mask)));
    const __m256i g = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(a, 8), br_mask),
                         _mm256_and_si256(_mm256_srli_epi32(b, 8), br_mask)),
        _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(c, 8), br_mask),
                         _mm256_and_si256(_mm256_srli_epi32(d, 8), br_mask)));
    const __m256i out_br = _mm256_and_si256(_mm256_srli_epi32(br, 2), br_mask);
    const __m256i out_g = _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(g, 2), byte), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4),
                        _mm256_or_si256(_mm256_or_si256(out_br, out_g), opaque));
  }
  row_tail(top, mid, first, middle, x, width, out);
}
#endif

}  // namespace

ScaleRowFn scale_row_for(SimdLevel level) {
#ifdef MERO_SCALE_X86
  if (level == SimdLevel::Avx2) return row_avx2;
  if (level == SimdLevel::Sse2) return row_sse2;
#endif
  (void)level;
  return row_portable;
}

}  // namespace mero
