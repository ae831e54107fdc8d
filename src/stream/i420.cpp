#include "stream/i420.h"

#include <cstddef>

namespace mero {
namespace {

inline uint8_t luma(int r, int g, int b) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }

}  // namespace

void bgrx_to_i420(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
  const std::size_t stride = std::size_t{width} * 4;
  const uint32_t half_width = width / 2;
  for (uint32_t row = 0; row < height; row += 2) {
    const uint8_t* top = bgrx + row * stride;
    const uint8_t* bottom = top + stride;
    uint8_t* y_top = y + std::size_t{row} * width;
    uint8_t* y_bottom = y_top + width;
    uint8_t* u_row = u + std::size_t{row / 2} * half_width;
    uint8_t* v_row = v + std::size_t{row / 2} * half_width;
    for (uint32_t col = 0; col < half_width; ++col) {
      const uint8_t* a = top + col * 8;
      const uint8_t* b = bottom + col * 8;
      y_top[2 * col] = luma(a[2], a[1], a[0]);
      y_top[2 * col + 1] = luma(a[6], a[5], a[4]);
      y_bottom[2 * col] = luma(b[2], b[1], b[0]);
      y_bottom[2 * col + 1] = luma(b[6], b[5], b[4]);
      const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
      const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
      const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
      u_row[col] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl) >> 8) + 128);
      v_row[col] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl) >> 8) + 128);
    }
  }
}

}  // namespace mero
