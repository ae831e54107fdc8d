// What a stream's owner (the server session or the hub link) hands to a stream thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/result.h"

namespace mero {

enum class StreamCodec { H264, Jpeg };

inline const char* codec_name(StreamCodec codec) { return codec == StreamCodec::Jpeg ? "JPEG" : "H.264"; }

// Fixed when the thread starts; the owner has already applied its limits.
struct StreamSettings {
  uint32_t width = 1280;
  uint32_t bitrate = 2'000'000;
  StreamCodec codec = StreamCodec::H264;
};

// The two flags the owner steers its stream thread with: `running` (the thread ends when it
// finds it clear) and `keyframe` (the next picture is sent at once, as an IDR picture in H.264).
struct StreamControl {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> keyframe;
};

// Delivers one encoded picture to the watcher; a failure ends the stream thread.
using FrameSink = std::function<Status(std::span<const uint8_t>)>;

}  // namespace mero
