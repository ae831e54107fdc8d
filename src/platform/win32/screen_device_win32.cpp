// Screen capture through GDI: the screen's device context (GetDC), a compatible memory context
// holding a top-down 32-bit DIB section (blue, green, red, unused), and one BitBlt with SRCCOPY
// straight into the section's memory, which the capture then reads in place: no GetDIBits copy
// and no second bitmap of the screen's size. The virtual desktop is what GetSystemMetrics
// reports for all monitors together.
#include <windows.h>

#include <cstring>

#include "platform/screen_device.h"

namespace mero::platform {
namespace {

class GdiScreenDevice final : public ScreenDevice {
 public:
  ~GdiScreenDevice() override {
    drop_surface();
    release_contexts();
  }

  DeskMetrics metrics() override { return read_desk_metrics(); }

  bool prepare_context() override {
    if (screen_dc_ != nullptr && memory_dc_ != nullptr) return true;
    release_contexts();
    screen_dc_ = ::GetDC(nullptr);
    if (screen_dc_ == nullptr) return false;
    memory_dc_ = ::CreateCompatibleDC(screen_dc_);
    return memory_dc_ != nullptr;
  }

  bool prepare_surface(uint32_t width, uint32_t height) override {
    if (bitmap_ != nullptr && width == width_ && height == height_) return true;
    drop_surface();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = ::CreateDIBSection(screen_dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr || bits == nullptr) {
      if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
      bitmap_ = nullptr;
      return false;
    }
    previous_ = ::SelectObject(memory_dc_, bitmap_);
    bits_ = static_cast<uint8_t*>(bits);
    width_ = width;
    height_ = height;
    return true;
  }

  bool copy_area(int32_t left, int32_t top, uint32_t width, uint32_t height) override {
    copied_ = false;
    if (::BitBlt(memory_dc_, 0, 0, static_cast<int>(width), static_cast<int>(height), screen_dc_, left, top,
                 SRCCOPY) == 0) {
      return false;
    }
    // GDI may batch drawing; the section's memory is only complete once the batch has run.
    ::GdiFlush();
    copied_ = true;
    return true;
  }

  std::span<const uint8_t> surface_pixels() const override {
    if (!copied_ || bits_ == nullptr) return {};
    // 32-bit rows are always a whole number of DWORDs: the stride is exactly 4 × width.
    return {bits_, std::size_t{width_} * height_ * 4};
  }

  bool read_pixels(std::span<uint8_t> out) override {
    const std::span<const uint8_t> in = surface_pixels();
    if (in.empty() || out.size() != in.size()) return false;
    std::memcpy(out.data(), in.data(), in.size());
    return true;
  }

 private:
  void drop_surface() {
    if (bitmap_ == nullptr) return;
    ::SelectObject(memory_dc_, previous_);
    ::DeleteObject(bitmap_);
    bitmap_ = nullptr;
    bits_ = nullptr;
    copied_ = false;
    width_ = height_ = 0;
  }
  void release_contexts() {
    if (memory_dc_ != nullptr) ::DeleteDC(memory_dc_);
    if (screen_dc_ != nullptr) ::ReleaseDC(nullptr, screen_dc_);
    memory_dc_ = nullptr;
    screen_dc_ = nullptr;
  }

  HDC screen_dc_ = nullptr;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint8_t* bits_ = nullptr;  // the section's pixels, owned by the bitmap
  bool copied_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace

std::unique_ptr<ScreenDevice> open_screen_device() { return std::make_unique<GdiScreenDevice>(); }

DeskMetrics read_desk_metrics() {
  return DeskMetrics{::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
                     ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

}  // namespace mero::platform
