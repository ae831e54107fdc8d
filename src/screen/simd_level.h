// The widest vector instructions this processor offers, found once per process. Pixel loops
// pick their implementation from it: SSE2 is always there on x86-64, AVX2 only on newer
// processors (a Celeron or Atom till may lack it).
#pragma once

#include <span>

namespace mero {

enum class SimdLevel { Portable, Sse2, Avx2 };

// The best level this processor runs.
SimdLevel simd_level();

// Every level this processor runs, best last; tests compare each against the reference.
std::span<const SimdLevel> available_simd_levels();

const char* simd_level_name(SimdLevel level);

}  // namespace mero
