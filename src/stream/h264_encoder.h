// H.264 through OpenH264: real-time camera profile at 20 pictures a second, an IDR picture every
// 200, frame skipping on, Annex B output.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/video_encoder.h"

namespace mero {

inline constexpr float H264_FRAME_RATE = 20.0f;
inline constexpr uint32_t H264_INTRA_PERIOD = 200;

// Creates the encoder; it is configured on its first picture. Errors read "OpenH264 init: {}",
// and failures while configuring or encoding "OpenH264 encode: {}".
Result<std::unique_ptr<VideoEncoder>> make_h264_encoder(uint32_t width, uint32_t height, uint32_t bitrate);

}  // namespace mero
