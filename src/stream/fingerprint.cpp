#include "stream/fingerprint.h"

#include <algorithm>

namespace mero {

uint64_t frame_fingerprint(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  uint64_t h = 0xcbf29ce484222325ull;
  const uint64_t count = std::min<uint64_t>(uint64_t{width} * height, pixels.size() / 4);
  const uint8_t* p = pixels.data();
  for (uint64_t i = 0; i < count; i += 7) {
    const uint8_t* px = p + i * 4;
    const uint64_t v = uint64_t{px[0]} | uint64_t{px[1]} << 8 | uint64_t{px[2]} << 16;
    h = (h ^ v) * 0x100000001b3ull;
  }
  return h;
}

}  // namespace mero
