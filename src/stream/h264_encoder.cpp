/*
 * Wraps OpenH264 behind VideoEncoder. make_h264_encoder checks the size and creates the handle,
 * and OpenH264Encoder owns it from then on. The first encode configures the encoder. Each encode
 * converts BGRX into a kept I420 buffer; after the first picture, only the drawn rows are
 * converted. The NAL units of every layer are gathered into out_, so the returned span is valid
 * until the next encode.
 */
#include "stream/h264_encoder.h"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <vector>

#include "stream/i420.h"

namespace mero {
namespace {

// Maps OpenH264 result codes to text that keeps the number. Any other code reads "error N".
std::string result_text(int code) {
  switch (code) {
    case cmInitParaError: return "invalid parameters (1)";
    case cmUnknownReason: return "unknown reason (2)";
    case cmMallocMemeError: return "out of memory (3)";
    case cmInitExpected: return "not initialised (4)";
    case cmUnsupportedData: return "unsupported data (5)";
    default: return fmt::format("error {}", code);
  }
}

class OpenH264Encoder final : public VideoEncoder {
 public:
  // The encoder takes ownership of the handle. yuv_ holds the full Y plane plus the U and V planes
  // at a quarter each. For example, 1920 × 1080 needs 2073600 + 1036800 = 3110400 bytes.
  OpenH264Encoder(ISVCEncoder* encoder, uint32_t width, uint32_t height, uint32_t bitrate)
      : encoder_(encoder), width_(width), height_(height), bitrate_(bitrate) {
    const std::size_t luma = std::size_t{width} * height;
    yuv_.resize(luma + luma / 2);
  }

  ~OpenH264Encoder() override {
    // Uninitialize runs only after InitializeExt succeeded; the handle is destroyed in every case.
    if (initialised_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

  Result<std::span<const uint8_t>> encode(std::span<const uint8_t> pixels, bool key_frame,
                                          RowSpan drawn) override {
    const std::size_t expected = std::size_t{width_} * height_ * 4;
    // Exactly four bytes per pixel are required, because the conversion reads whole rows of the
    // stride width × 4.
    if (pixels.size() != expected) return fail(fmt::format("frame is {} bytes, expected {}", pixels.size(), expected));
    if (!initialised_) {
      // A failed initialise leaves initialised_ false, so the next picture tries to configure
      // again.
      if (auto ok = initialise(); !ok) return fail(std::move(ok).error());
    }
    if (key_frame) encoder_->ForceIntraFrame(true);

    const std::size_t luma = std::size_t{width_} * height_;
    uint8_t* y = yuv_.data();
    uint8_t* u = y + luma;
    uint8_t* v = u + luma / 4;
    // Whole pairs of rows, as the chroma rows take them.
    const uint32_t first = converted_ ? std::min(drawn.first, height_) & ~1u : 0;
    const uint32_t end = converted_ ? (std::min(drawn.end, height_ - 1) + 1) & ~1u : height_;
    if (end > first) {
      // The chroma planes are offset by half the rows and half the width, one value for each 2 × 2
      // block.
      bgrx_to_i420(pixels.data() + std::size_t{first} * width_ * 4, width_, end - first, y + std::size_t{first} * width_,
                   u + std::size_t{first / 2} * (width_ / 2), v + std::size_t{first / 2} * (width_ / 2));
    }
    converted_ = true;

    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(width_);
    picture.iPicHeight = static_cast<int>(height_);
    picture.iStride[0] = static_cast<int>(width_);
    // In I420, the U and V rows are half the width of the Y rows.
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(width_ / 2);
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.uiTimeStamp = 0;

    SFrameBSInfo info{};
    if (const int rv = encoder_->EncodeFrame(&picture, &info); rv != cmResultSuccess) {
      return fail(fmt::format("OpenH264 encode: EncodeFrame: {}", result_text(rv)));
    }
    out_.clear();
    // A skipped frame produces an empty span rather than an error.
    if (info.eFrameType != videoFrameTypeSkip) {
      for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        std::size_t bytes = 0;
        // The layer's NAL units are taken as one run from pBsBuf, so their lengths are summed to
        // give its size.
        for (int nal = 0; nal < l.iNalCount; ++nal) bytes += static_cast<std::size_t>(l.pNalLengthInByte[nal]);
        out_.insert(out_.end(), l.pBsBuf, l.pBsBuf + bytes);
      }
    }
    return std::span<const uint8_t>(out_);
  }

 private:
  // Starts from the library defaults and overrides them for a single layer at the fixed bitrate
  // and frame rate.
  Status initialise() {
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width_);
    p.iPicHeight = static_cast<int>(height_);
    p.iTargetBitrate = static_cast<int>(bitrate_);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = H264_FRAME_RATE;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width_);
    layer.iVideoHeight = static_cast<int>(height_);
    layer.fFrameRate = H264_FRAME_RATE;
    layer.iSpatialBitrate = static_cast<int>(bitrate_);
    layer.iMaxSpatialBitrate = static_cast<int>(bitrate_);
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = H264_INTRA_PERIOD;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = true;
    p.iMaxQp = 51;
    p.iMinQp = 0;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 0;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;

    // Quiet before configuring too, so that parameter adjustments are not printed.
    int level = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    if (const int rv = encoder_->InitializeExt(&p); rv != cmResultSuccess) {
      return fail(fmt::format("OpenH264 encode: InitializeExt: {}", result_text(rv)));
    }
    // Set only once the configuration has taken, which the destructor relies on.
    initialised_ = true;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    int format = videoFormatI420;
    // The input format is declared as I420 to match the planes built in encode().
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return {};
  }

  ISVCEncoder* encoder_;
  uint32_t width_, height_, bitrate_;
  bool initialised_ = false;
  bool converted_ = false;  // yuv_ holds the last picture
  std::vector<uint8_t> yuv_;
  std::vector<uint8_t> out_;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>> make_h264_encoder(uint32_t width, uint32_t height, uint32_t bitrate) {
  // The planes are halved in both directions, so odd sizes are refused, as are sizes below 16.
  if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
    return fail(fmt::format("bad frame size {}x{}", width, height));
  }
  ISVCEncoder* encoder = nullptr;
  const int rv = WelsCreateSVCEncoder(&encoder);
  if (rv != 0 || encoder == nullptr) {
    return fail(fmt::format("OpenH264 init: WelsCreateSVCEncoder returned {}", rv));
  }
  std::unique_ptr<VideoEncoder> made;
  try {
    made = std::make_unique<OpenH264Encoder>(encoder, width, height, bitrate);
  } catch (const std::bad_alloc&) {
    // The wrapper never took the handle when its construction threw, so the handle is destroyed
    // here.
    WelsDestroySVCEncoder(encoder);
    return fail("OpenH264 init: out of memory");
  }
  return made;
}

}  // namespace mero
