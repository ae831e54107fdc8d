// The rectangle of the whole virtual desktop (all monitors) in physical pixels.
#pragma once

#include <cstdint>

namespace mero {

struct VirtualDesk {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 1920;
  int32_t height = 1080;
};

// Read afresh on every call; width and height below 1 become 1920 and 1080.
VirtualDesk virtual_desk();

}  // namespace mero
