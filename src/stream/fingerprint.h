// A cheap change detector for captured frames: FNV-1a style hashing of every seventh pixel's
// blue, green and red bytes.
#pragma once

#include <cstdint>
#include <span>

namespace mero {

uint64_t frame_fingerprint(std::span<const uint8_t> pixels, uint32_t width, uint32_t height);

}  // namespace mero
