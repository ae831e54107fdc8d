#include "screenshot/jpeg_encoder.h"

// jpeglib.h needs the standard types declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace mero {
namespace {

constexpr std::size_t FIRST_OUTPUT_BYTES = 64 * 1024;

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// encoding call with the library's message kept.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings and trace output are not wanted

// Compressed bytes go straight into a vector that grows as needed.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
};

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->out->data();
  dest->pub.free_in_buffer = dest->out->size();
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const std::size_t used = dest->out->size();
  bool grown = true;
  try {
    dest->out->resize(used * 2);
  } catch (...) {
    grown = false;
  }
  if (!grown) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = dest->out->data() + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

// The libjpeg calls. Kept free of C++ objects with destructors, since an error leaves it by
// longjmp.
bool run_compress(jpeg_compress_struct* cinfo, ErrorManager* errors, VectorDestination* dest, JSAMPROW* rows,
                  uint32_t width, uint32_t height, int quality) {
  cinfo->err = jpeg_std_error(&errors->pub);
  errors->pub.error_exit = on_error_exit;
  errors->pub.emit_message = on_message;
  if (setjmp(errors->jump) != 0) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  dest->pub.init_destination = init_destination;
  dest->pub.empty_output_buffer = empty_output_buffer;
  dest->pub.term_destination = term_destination;
  cinfo->dest = &dest->pub;

  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  // JFIF 1.02, density given as an aspect ratio of 1:1, no Adobe marker.
  cinfo->write_JFIF_header = TRUE;
  cinfo->JFIF_major_version = 1;
  cinfo->JFIF_minor_version = 2;
  cinfo->density_unit = 0;
  cinfo->X_density = 1;
  cinfo->Y_density = 1;
  cinfo->write_Adobe_marker = FALSE;
  // Luma sampled 2 × 2, both chroma components 1 × 1: 4:2:0.
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  cinfo->optimize_coding = FALSE;
  cinfo->restart_interval = 0;
  cinfo->restart_in_rows = 0;
  cinfo->dct_method = JDCT_ISLOW;

  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    jpeg_write_scanlines(cinfo, rows + cinfo->next_scanline, cinfo->image_height - cinfo->next_scanline);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

std::string encode_error(std::string_view what) { return fmt::format("JPEG encode error: {}", what); }

// Refuses what the encoder cannot take: an empty picture, or fewer bytes than the size says.
Status check_picture(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return fail(encode_error(fmt::format("empty image ({}x{})", width, height)));
  const uint64_t needed = uint64_t{width} * height * 4;
  if (pixels.size() < needed) {
    return fail(encode_error(fmt::format("pixel buffer holds {} bytes, {}x{} needs {}", pixels.size(), width,
                                         height, needed)));
  }
  return {};
}

}  // namespace

Status compress_jpeg(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, int quality,
                     std::vector<uint8_t>& out) {
  if (auto ok = check_picture(pixels, width, height); !ok) return ok;
  // Largest size libjpeg takes.
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return fail(encode_error(fmt::format("image of {}x{} is too large", width, height)));
  }
  std::vector<JSAMPROW> rows(height);
  const std::size_t stride = std::size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) rows[y] = const_cast<JSAMPROW>(pixels.data() + y * stride);

  out.resize(std::max(out.capacity(), FIRST_OUTPUT_BYTES));
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  ErrorManager errors;
  std::memset(&errors, 0, sizeof errors);
  VectorDestination dest;
  std::memset(&dest, 0, sizeof dest);
  dest.out = &out;
  if (!run_compress(&cinfo, &errors, &dest, rows.data(), width, height, std::clamp(quality, 0, 100))) {
    out.clear();
    return fail(encode_error(errors.message));
  }
  return {};
}

Result<std::span<const uint8_t>> JpegEncoder::encode(std::span<const uint8_t> pixels, uint32_t width,
                                                     uint32_t height, uint32_t requested_width, int quality) {
  if (auto ok = check_picture(pixels, width, height); !ok) return fail(std::move(ok).error());
  const ScaledView scaled = scaler_.scale(pixels, width, height, requested_width, JPEG_MAX_SIDE);
  if (auto ok = compress_jpeg(scaled.pixels, scaled.width, scaled.height, quality, output_); !ok) {
    return fail(std::move(ok).error());
  }
  return std::span<const uint8_t>(output_);
}

Result<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                         uint32_t requested_width, int quality) {
  JpegEncoder encoder;
  if (auto bytes = encoder.encode(pixels, width, height, requested_width, quality); !bytes) {
    return fail(std::move(bytes).error());
  }
  return encoder.take_output();
}

}  // namespace mero
