// Reduction of a captured frame to the size a consumer asked for: a cheap four-sample box filter
// that always yields even dimensions of at least 2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mero {

struct ScaledSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The size scale_frame produces: keeps the requested width (at least 64) and the longer side
// within max_side, never enlarges, and rounds both sides down to even (2 at the least).
ScaledSize scaled_size(uint32_t width, uint32_t height, uint32_t requested_width, uint32_t max_side);

// The result of scale_frame: either pixels of its own, or a view of the caller's input when the
// size did not change (then nothing was copied and the input must outlive the result).
class ScaledFrame {
 public:
  static ScaledFrame view(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);
  static ScaledFrame owned(uint32_t width, uint32_t height, std::vector<uint8_t> pixels);

  uint32_t width = 0;
  uint32_t height = 0;

  std::span<const uint8_t> pixels() const { return view_ ? view_pixels_ : std::span<const uint8_t>(owned_); }
  bool is_view() const { return view_; }

 private:
  bool view_ = false;
  std::span<const uint8_t> view_pixels_;
  std::vector<uint8_t> owned_;
};

// A scaled picture inside a FrameScaler's buffer (or the input itself), valid until the next
// call on the same scaler.
struct ScaledView {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> pixels;
  bool is_input = false;
};

// The scaler of one stream: keeps its sampling tables and output buffer from frame to frame, so
// a picture of an unchanged size costs only the four reads and one write per output pixel.
class FrameScaler {
 public:
  // `pixels` holds width × height B, G, R, X pixels (a width or height below 2 counts as 1).
  // Should the buffer be shorter than that (or a row longer than 2^29 pixels), the output is
  // black rather than read out of bounds.
  ScaledView scale(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t requested_width,
                   uint32_t max_side);

  // Hands the output buffer over (leaving the scaler empty).
  std::vector<uint8_t> take_output() { return std::move(output_); }

 private:
  void build_tables(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

  uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
  std::vector<int32_t> col_first_, col_middle_;  // byte offsets within a source row
  std::vector<std::size_t> row_first_, row_middle_;  // byte offsets of source rows
  std::vector<uint8_t> output_;
};

// One reduction, nothing kept: a view of the input when the size stays, else a new buffer.
ScaledFrame scale_frame(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t requested_width,
                        uint32_t max_side);

}  // namespace mero
