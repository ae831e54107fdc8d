// B, G, R, X pixels to planar YUV 4:2:0 (I420) with the ITU-R BT.601 limited-range integer
// approximation: one luma sample per pixel, one chroma pair per 2 × 2 block from the block's
// rounded mean colour.
#pragma once

#include <cstdint>

#include "screen/simd_level.h"

namespace mero {

// width and height are even; y holds width × height bytes, u and v (width/2) × (height/2) each.
// Uses the widest implementation the processor runs.
void bgrx_to_i420(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v);

using I420Fn = void (*)(const uint8_t* bgrx, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v);
// One implementation per level, all giving the same bytes.
I420Fn i420_converter_for(SimdLevel level);

}  // namespace mero
