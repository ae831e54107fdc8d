// The inner loop of the four-sample box filter: one output row from two source rows and the
// column sampling tables. One implementation per SimdLevel, all giving the same bytes.
#pragma once

#include <cstdint>

#include "screen/simd_level.h"

namespace mero {

// out[x] takes, per colour byte, the truncated mean of top[first[x]], top[middle[x]],
// mid[first[x]] and mid[middle[x]] (byte offsets of whole pixels), and 255 in the unused byte.
using ScaleRowFn = void (*)(const uint8_t* top, const uint8_t* mid, const int32_t* first, const int32_t* middle,
                            uint32_t width, uint8_t* out);

ScaleRowFn scale_row_for(SimdLevel level);

}  // namespace mero
