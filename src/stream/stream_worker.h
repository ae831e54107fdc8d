// The live stream thread: captures the desktop up to 20 times a second, leaves out pictures that
// did not change (but sends an unchanged screen once a second), scales and encodes each picture
// as H.264 (or JPEG on request, or when H.264 cannot serve the picture size) and hands it to the
// owner's sink.
#pragma once

#include <functional>

#include "screen/screen_capture.h"
#include "screen/screen_frame.h"
#include "stream/stream_types.h"
#include "stream/video_encoder.h"
#include "util/clock.h"

namespace mero {

inline constexpr uint32_t H264_MAX_SIDE = 1920;
inline constexpr int STREAM_JPEG_QUALITY = 55;

// What the thread runs on; every member left empty takes the real one (system clock, screen
// capture, OpenH264, a detached std::thread).
struct StreamEnvironment {
  Clock* clock = nullptr;
  // Fills the frame with a fresh capture of the desktop (every frame counts as changed).
  std::function<Status(ScreenFrame&)> capture;
  // Opens the screen device the real capture uses (when `capture` is empty).
  ScreenCapturer::DeviceOpener open_screen;
  VideoEncoderFactory make_h264;
  // Runs the thread body; the real one starts a detached thread and ends the process if it
  // cannot.
  std::function<void(std::function<void()>)> spawn;
};

// Sets the keyframe flag; then sets the running flag and, only if it was clear, starts a thread
// running run_stream. A start while a stream runs therefore only asks for a key frame.
void start_stream(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                  StreamEnvironment env = {});

// The thread body; returns when the running flag is found clear, when a later start_stream on the
// same flag has started a successor, or when the sink fails. After a sink failure it clears the
// running flag itself, so that the owner's next "start" starts a new thread.
void run_stream(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                StreamEnvironment env = {});

}  // namespace mero
