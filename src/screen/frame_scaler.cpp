#include "screen/frame_scaler.h"

#include "screen/scale_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mero {
namespace {

// A width or height below 2 (as a signed 32-bit number) counts as 1.
uint32_t effective_side(uint32_t side) { return static_cast<int32_t>(side) < 2 ? 1 : side; }

uint32_t truncate_to_u32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

constexpr uint32_t MAX_ROW_PIXELS = (uint32_t{1} << 29) - 1;

uint32_t even_side(uint32_t side) {
  side &= ~uint32_t{1};
  return side < 3 ? 2 : side;
}

// The first and middle source index of output index i for a reduction from `src` to `dst`.
struct Span2 {
  uint64_t first, middle;
};
Span2 block_of(uint64_t i, uint64_t src, uint64_t dst) {
  const uint64_t first = i * src / dst;
  const uint64_t next = (i + 1) * src / dst;
  const uint64_t last = std::min(std::max(next, first + 1), src) - 1;
  return {first, (first + last) / 2};
}

}  // namespace

ScaledSize scaled_size(uint32_t width, uint32_t height, uint32_t requested_width, uint32_t max_side) {
  const uint32_t w = effective_side(width);
  const uint32_t h = effective_side(height);
  const double by_width = static_cast<double>(std::max<uint32_t>(requested_width, 64)) / w;
  const double by_side = static_cast<double>(max_side) / std::max(w, h);
  const double f = std::min(std::min(by_width, by_side), 1.0);
  ScaledSize out{w, h};
  if (f < 1.0) out = {truncate_to_u32(w * f), truncate_to_u32(h * f)};
  return {even_side(out.width), even_side(out.height)};
}

ScaledFrame ScaledFrame::view(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
  ScaledFrame f;
  f.width = width;
  f.height = height;
  f.view_ = true;
  f.view_pixels_ = pixels;
  return f;
}

ScaledFrame ScaledFrame::owned(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
  ScaledFrame f;
  f.width = width;
  f.height = height;
  f.owned_ = std::move(pixels);
  return f;
}

void FrameScaler::build_tables(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
  if (src_w == src_w_ && src_h == src_h_ && dst_w == dst_w_ && dst_h == dst_h_) return;
  src_w_ = src_w;
  src_h_ = src_h;
  dst_w_ = dst_w;
  dst_h_ = dst_h;
  col_first_.resize(dst_w);
  col_middle_.resize(dst_w);
  for (uint32_t x = 0; x < dst_w; ++x) {
    const Span2 s = block_of(x, src_w, dst_w);
    // A row holds less than 2^31 bytes (see the capture's limit and the check in scale()).
    col_first_[x] = static_cast<int32_t>(s.first * 4);
    col_middle_[x] = static_cast<int32_t>(s.middle * 4);
  }
  const std::size_t stride = std::size_t{src_w} * 4;
  row_first_.resize(dst_h);
  row_middle_.resize(dst_h);
  for (uint32_t y = 0; y < dst_h; ++y) {
    const Span2 s = block_of(y, src_h, dst_h);
    row_first_[y] = static_cast<std::size_t>(s.first) * stride;
    row_middle_[y] = static_cast<std::size_t>(s.middle) * stride;
  }
}

ScaledView FrameScaler::scale(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                              uint32_t requested_width, uint32_t max_side) {
  const uint32_t src_w = effective_side(width);
  const uint32_t src_h = effective_side(height);
  const ScaledSize size = scaled_size(width, height, requested_width, max_side);
  if (size.width == src_w && size.height == src_h) {
    return {src_w, src_h, pixels.first(std::min<std::size_t>(pixels.size(), std::size_t{src_w} * src_h * 4)), true};
  }

  const std::size_t out_bytes = std::size_t{size.width} * size.height * 4;
  output_.resize(out_bytes);  // every byte is written below
  const bool complete = pixels.size() / 4 / src_w >= src_h;
  // Column offsets are 32-bit: a source row must stay below 2^31 bytes (captures always do).
  if (!complete || src_w > MAX_ROW_PIXELS) {
    for (std::size_t i = 0; i < out_bytes; i += 4) {
      const uint32_t black = 0xff000000u;
      std::memcpy(output_.data() + i, &black, 4);
    }
    return {size.width, size.height, output_, false};
  }

  build_tables(src_w, src_h, size.width, size.height);
  static const ScaleRowFn scale_row = scale_row_for(simd_level());
  const uint8_t* src = pixels.data();
  uint8_t* out = output_.data();
  const std::size_t out_stride = std::size_t{size.width} * 4;
  for (uint32_t y = 0; y < size.height; ++y) {
    scale_row(src + row_first_[y], src + row_middle_[y], col_first_.data(), col_middle_.data(), size.width,
              out + y * out_stride);
  }
  return {size.width, size.height, output_, false};
}

ScaledFrame scale_frame(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t requested_width,
                        uint32_t max_side) {
  FrameScaler scaler;
  const ScaledView v = scaler.scale(pixels, width, height, requested_width, max_side);
  if (v.is_input) return ScaledFrame::view(v.width, v.height, v.pixels);
  return ScaledFrame::owned(v.width, v.height, scaler.take_output());
}

}  // namespace mero
