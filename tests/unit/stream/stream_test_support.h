// A stream thread on a fake clock, with frames made up by the test and pictures collected.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "screen/screen_frame.h"
#include "stream/stream_worker.h"
#include "support/fake_clock.h"

namespace mero::test {

// A frame of one colour; a different `shade` gives a different fingerprint.
inline ScreenFrame solid_frame(uint32_t width, uint32_t height, uint8_t shade) {
  ScreenFrame f;
  f.width = width;
  f.height = height;
  f.pixels.assign(std::size_t{width} * height * 4, shade);
  return f;
}

struct SentPicture {
  std::chrono::milliseconds at;
  std::vector<uint8_t> bytes;
};

struct StreamHarness {
  FakeClock clock;
  StreamControl control{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(false)};
  std::vector<SentPicture> sent;
  std::function<Status(ScreenFrame&)> capture;
  VideoEncoderFactory make_h264;
  std::function<Status(const SentPicture&)> on_send;  // optional: decides the sink's answer

  std::chrono::milliseconds elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - std::chrono::steady_clock::time_point{});
  }

  // Clears the running flag once the fake time reaches `end` (checked after every sleep).
  void stop_at(std::chrono::milliseconds end) {
    clock.on_sleep([this, end](std::chrono::milliseconds) {
      if (elapsed() >= end) control.running->store(false);
    });
  }

  void run(StreamSettings settings = {}) {
    StreamEnvironment env;
    env.clock = &clock;
    env.capture = capture;
    env.make_h264 = make_h264;
    run_stream(settings, control,
               [this](std::span<const uint8_t> bytes) -> Status {
                 sent.push_back({elapsed(), std::vector<uint8_t>(bytes.begin(), bytes.end())});
                 if (on_send) return on_send(sent.back());
                 return {};
               },
               env);
  }
};

}  // namespace mero::test
