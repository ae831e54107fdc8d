// The platform side of screen capture: one connection to the system's screen, taken through the
// same steps on every system so that each failure keeps its own error text. The platform layer
// (src/platform/<system>/screen_*.cpp) implements it; the capture sequence itself is portable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace mero::platform {

// The virtual desktop rectangle as the system reports it, before any fallback. A width or height
// of 0 or less means the system could not tell.
struct DeskMetrics {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class ScreenDevice {
 public:
  virtual ~ScreenDevice() = default;

  // The rectangle of every monitor together, read now.
  virtual DeskMetrics metrics() = 0;
  // Sets up what a copy of the screen needs (a drawing context, a pixel format).
  virtual bool prepare_context() = 0;
  // Makes (or keeps, when the size is unchanged) the surface the screen is copied into.
  virtual bool prepare_surface(uint32_t width, uint32_t height) = 0;
  // Copies width × height pixels of the screen from (left, top) into the surface. A device that
  // learns cheaply what was drawn may copy only that, or nothing (see unchanged_since_last_copy).
  virtual bool copy_area(int32_t left, int32_t top, uint32_t width, uint32_t height) = 0;
  // True when the last copy_area found that nothing had been drawn in its area since the copy
  // before it, into the same surface, of the same area: the surface then still holds exactly that
  // picture. Devices that cannot tell always say false.
  virtual bool unchanged_since_last_copy() const { return false; }
  // How many rows at the top of the last copy's area nothing was drawn on since the copy before
  // it (into the same surface, of the same area): they still hold that copy's pixels. All of them
  // when unchanged_since_last_copy(); 0 when the device cannot tell.
  virtual uint32_t rows_unchanged_at_top() const { return 0; }
  // The same for the rows at the bottom.
  virtual uint32_t rows_unchanged_at_bottom() const { return 0; }
  // The surface itself, when it holds the last copy in the frame's layout (B, G, R, X, rows of
  // exactly 4 × width bytes, top to bottom): it can then be read in place until the next copy.
  // Empty when the pixels must be read out with read_pixels.
  virtual std::span<const uint8_t> surface_pixels() const { return {}; }
  // Reads the surface out as blue, green, red, unused bytes, rows top to bottom, no padding.
  // `out` holds exactly width × height × 4 bytes of the last prepared surface.
  virtual bool read_pixels(std::span<uint8_t> out) = 0;
};

// Opens the screen of this session; nullptr when there is none to open.
std::unique_ptr<ScreenDevice> open_screen_device();

// The virtual desktop as the system reports it now; all zero when the screen cannot be reached.
DeskMetrics read_desk_metrics();

}  // namespace mero::platform
