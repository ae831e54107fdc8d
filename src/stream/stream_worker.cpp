#include "stream/stream_worker.h"

#include <algorithm>

#include "logging/logger.h"
#include "logging/repeated_warning.h"
#include "platform/host.h"
#include "screen/frame_scaler.h"
#include "screen/screen_capture.h"
#include "screenshot/jpeg_encoder.h"
#include "stream/fingerprint.h"
#include "stream/h264_encoder.h"
#include "stream/stream_claims.h"
#include "stream/stream_stats.h"

namespace mero {
namespace {

using namespace std::chrono_literals;
constexpr auto AGENT = log::targets::AGENT;

constexpr auto CYCLE = 50ms;
constexpr auto UNCHANGED_PAUSE = 40ms;
constexpr auto CAPTURE_RETRY_PAUSE = 500ms;
constexpr auto ENCODER_RETRY_PAUSE = 200ms;

Result<std::unique_ptr<VideoEncoder>> checked_encoder(const VideoEncoderFactory& make, uint32_t width,
                                                      uint32_t height, uint32_t bitrate) {
  if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
    return fail(fmt::format("bad frame size {}x{}", width, height));
  }
  return make(width, height, bitrate);
}

void run_claimed(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                 StreamEnvironment env, uint64_t claim_id, std::stop_token stop);
void run_cycles(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                StreamEnvironment env, uint64_t claim_id, std::stop_token stop);

}  // namespace

void start_stream(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                  StreamEnvironment env) {
  control.keyframe->store(true);
  if (control.running->exchange(true)) return;
  // Claimed here, on the owner's thread, so that a thread of an earlier start that has not yet
  // seen its stop is superseded before the new one runs.
  const uint64_t claim_id = stream_claims::claim(control.running.get());
  if (env.spawn) {
    auto spawn = env.spawn;
    spawn([settings, control, sink = std::move(sink), env = std::move(env), claim_id]() mutable {
      run_claimed(settings, control, std::move(sink), std::move(env), claim_id, {});
    });
    return;
  }
  ThreadSet* owner = env.owner;
  owner->start("screen streaming",
               [settings, control, sink = std::move(sink), env = std::move(env), claim_id](std::stop_token stop) mutable {
                 run_claimed(settings, control, std::move(sink), std::move(env), claim_id, stop);
               });
}

void run_stream(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                StreamEnvironment env, std::stop_token stop) {
  run_claimed(settings, control, std::move(sink), std::move(env), stream_claims::claim(control.running.get()),
              stop);
}

namespace {

void run_claimed(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                 StreamEnvironment env, uint64_t claim_id, std::stop_token stop) {
  platform::give_back_large_blocks();
  run_cycles(settings, control, std::move(sink), std::move(env), claim_id, stop);
  // The encoder's and the pictures' buffers are gone; what the allocator keeps of them would
  // otherwise stay resident after the stream, in the arena of a thread that no longer runs.
  platform::release_free_memory();
}

void run_cycles(const StreamSettings& settings, const StreamControl& control, FrameSink sink,
                StreamEnvironment env, uint64_t claim_id, std::stop_token stop) {
  const std::atomic<bool>* running = control.running.get();
  Clock& clock = env.clock != nullptr ? *env.clock : system_clock();
  ScreenCapturer screen(env.open_screen ? std::move(env.open_screen)
                                        : ScreenCapturer::DeviceOpener(platform::open_screen_device));
  // Pictures are read where they lie (in the screen device's memory when it allows); frames
  // made up by a caller count as changed every time.
  ScreenFrame supplied;
  auto capture = [&screen, &supplied, supply = std::move(env.capture)](CapturedPicture& picture) -> Status {
    if (!supply) return screen.capture(picture);
    if (auto ok = supply(supplied); !ok) return ok;
    picture = {supplied.width, supplied.height, supplied.pixels, true, 0};
    return {};
  };
  const VideoEncoderFactory make_h264 = env.make_h264 ? std::move(env.make_h264) : make_h264_encoder;

  MERO_LOG_INFO(AGENT, "Screen streaming thread started ({})", codec_name(settings.codec));
  StreamCodec codec = settings.codec;
  std::unique_ptr<VideoEncoder> encoder;
  const auto started = clock.now();
  ChangeGate gate(started - 5s);
  StreamStats stats(started);
  CapturedPicture frame;
  FrameScaler scaler;
  JpegEncoder jpeg;
  log::RepeatedWarning capture_failed(AGENT, clock);
  // The scaled picture last given to the encoder, and the rows drawn on since: a still screen's
  // picture of once a second is neither scaled nor converted again, and of a picture read in
  // place only the rows drawn on are converted.
  ScaledView scaled;
  RowSpan drawn = RowSpan::all();

  // Every pause ends early on a stop request; the loop test then ends the thread.
  const auto pause = [&clock, &stop](std::chrono::milliseconds duration) { (void)clock.wait_for(duration, stop); };
  while (control.running->load() && stream_claims::current(running, claim_id) && !stop.stop_requested()) {
    const auto t0 = clock.now();
    if (auto captured = capture(frame); !captured) {
      capture_failed("Screen capture failed: {}", captured.error());
      drawn = RowSpan::all();
      pause(CAPTURE_RETRY_PAUSE);
      continue;
    }
    capture_failed.settle();
    if (frame.changed) {
      drawn.first = std::min(drawn.first, frame.unchanged_rows);
      drawn.end = std::max(drawn.end, frame.height - std::min(frame.unchanged_rows_below, frame.height));
    }

    if (!gate.wanted(frame.pixels, frame.width, frame.height, std::size_t{frame.unchanged_rows} * frame.width,
                     control.keyframe->load(), clock.now())) {
      pause(UNCHANGED_PAUSE);
      continue;
    }

    std::span<const uint8_t> payload;
    if (codec == StreamCodec::H264) {
      if (!drawn.empty()) {
        scaled = scaler.scale(frame.pixels, frame.width, frame.height, settings.width, H264_MAX_SIDE);
      }
      if (!encoder || encoder->width() != scaled.width || encoder->height() != scaled.height) {
        auto made = checked_encoder(make_h264, scaled.width, scaled.height, settings.bitrate);
        if (!made) {
          MERO_LOG_WARN(AGENT, "H.264 unavailable ({}), streaming JPEG instead", made.error());
          codec = StreamCodec::Jpeg;
          encoder.reset();
          continue;
        }
        // The old encoder, if any, goes before the new one comes.
        encoder.reset();
        encoder = std::move(*made);
        MERO_LOG_INFO(AGENT, "H.264 encoder ready: {}x{} at {} bps", scaled.width, scaled.height, settings.bitrate);
      }
      const bool key_frame = control.keyframe->exchange(false);
      const std::size_t expected = std::size_t{scaled.width} * scaled.height * 4;
      Result<std::span<const uint8_t>> encoded =
          scaled.pixels.size() == expected
              ? encoder->encode(scaled.pixels, key_frame,
                                scaled.is_input || drawn.empty() ? drawn : RowSpan::all())
              : Result<std::span<const uint8_t>>(
                    fail(fmt::format("frame is {} bytes, expected {}", scaled.pixels.size(), expected)));
      if (!encoded) {
        MERO_LOG_WARN(AGENT, "{}", encoded.error());
        encoder.reset();
        drawn = RowSpan::all();
        pause(ENCODER_RETRY_PAUSE);
        continue;
      }
      payload = *encoded;
      drawn = RowSpan::none();
    } else {
      // Every JPEG picture stands alone, so a key frame request is met by any picture.
      control.keyframe->store(false);
      auto encoded = jpeg.encode(frame.pixels, frame.width, frame.height, settings.width, STREAM_JPEG_QUALITY);
      if (!encoded) {
        MERO_LOG_WARN(AGENT, "Encode failed: {}", encoded.error());
        continue;
      }
      payload = *encoded;
    }

    if (!payload.empty()) {
      gate.sent(clock.now());
      if (auto sent = sink(payload); !sent) {
        MERO_LOG_WARN(AGENT, "Stream send failed, stopping stream thread");
        // Cleared so that the owner's next "start" starts a new thread; a successor that has
        // already replaced this thread keeps its flag.
        if (stream_claims::current(running, claim_id)) control.running->store(false);
        break;
      }
      stats.add_picture(payload.size());
    }

    if (auto rate = stats.tick(clock.now())) MERO_LOG_INFO(AGENT, "Stream: {}", *rate);

    const auto elapsed = clock.now() - t0;
    if (elapsed < CYCLE) pause(std::chrono::ceil<std::chrono::milliseconds>(CYCLE - elapsed));
    gate.completed();
  }

  MERO_LOG_INFO(AGENT, "Screen streaming thread stopped");
  stream_claims::release(running, claim_id);
}

}  // namespace

}  // namespace mero
