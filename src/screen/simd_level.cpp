#include "screen/simd_level.h"

#include <vector>

namespace mero {
namespace {

std::vector<SimdLevel> detect() {
  std::vector<SimdLevel> levels{SimdLevel::Portable};
#if defined(__x86_64__)
  levels.push_back(SimdLevel::Sse2);
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) levels.push_back(SimdLevel::Avx2);
#endif
  return levels;
}

const std::vector<SimdLevel>& levels() {
  static const std::vector<SimdLevel> found = detect();
  return found;
}

}  // namespace

SimdLevel simd_level() { return levels().back(); }

std::span<const SimdLevel> available_simd_levels() { return levels(); }

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Sse2: return "SSE2";
    case SimdLevel::Avx2: return "AVX2";
    default: return "portable";
  }
}

}  // namespace mero
