// The live stream thread: captures the desktop up to 20 times a second, leaves out pictures that
// did not change (but sends an unchanged screen once a second), scales and encodes each picture
// as H.264 (or JPEG on request, or when H.264 cannot serve the picture size) and hands it to the
// owner's sink.
#pragma once

#include <functional>
#include <stop_token>

#include "screen/screen_capture.h"
#include "screen/screen_frame.h"
#include "stream/stream_types.h"
#include "stream/video_encoder.h"
#include "util/clock.h"
#include "util/thread_set.h"

namespace mero {

inline constexpr uint32_t H264_MAX_SIDE = 1920;
inline constexpr int STREAM_JPEG_QUALITY = 55;

// What the thread runs on; every member left empty takes the real one (system clock, screen
// capture, OpenH264). The thread belongs to `owner` (the session's or the hub link's threads).
struct StreamEnvironment {
  Clock* clock = nullptr;
  // Fills the frame with a fresh capture of the desktop (every frame counts as changed).
  std::function<Status(ScreenFrame&)> capture;
  // Opens the screen device the real capture uses (when `capture` is empty).
  ScreenCapturer::DeviceOpener open_screen;
  VideoEncoderFactory make_h264;
  // The owner of the stream thread: its stop request (or the owner's) ends the stream at once,
  // in the middle of a pause.
  ThreadSet* owner = nullptr;
  // For tests: runs the thread body itself (with a token that never stops) instead of a thread of
  // `owner`.
  std::function<void(std::function<void()>)> spawn;
};

// Sets the keyframe flag; then sets the running flag and, only if it was clear, starts a thread
// running run_stream. A start while a stream runs therefore only asks for a key frame.
void start_stream(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                  StreamEnvironment env = {});

// The thread body; returns when the running flag is found clear, when a later start_stream on the
// same flag has started a successor, when stop is requested, or when the sink fails. After a sink
// failure it clears the running flag itself, so that the owner's next "start" starts a new thread.
void run_stream(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                StreamEnvironment env = {}, std::stop_token stop = {});

}  // namespace mero
