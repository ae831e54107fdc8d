// The limits every owner applies to a "start" command before it starts a stream: width
// 320..1920 (1280 when absent), bitrate 500000..8000000 (2000000 when absent), JPEG only for a
// codec of exactly "jpeg".
#pragma once

#include <algorithm>

#include "protocol/command.h"
#include "stream/stream_types.h"

namespace mero {

inline StreamSettings stream_settings_from(const Command::Start& start) {
  StreamSettings s;
  s.width = start.width ? std::clamp<uint32_t>(*start.width, 320, 1920) : 1280;
  s.bitrate = start.bitrate ? std::clamp<uint32_t>(*start.bitrate, 500'000, 8'000'000) : 2'000'000;
  s.codec = start.codec.has_value() && *start.codec == "jpeg" ? StreamCodec::Jpeg : StreamCodec::H264;
  return s;
}

}  // namespace mero
