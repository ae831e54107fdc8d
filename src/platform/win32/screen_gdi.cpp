// Screen capture through GDI: the screen's device context (GetDC), a compatible memory context
// and bitmap, BitBlt with SRCCOPY, and GetDIBits as top-down 32-bit rows (blue, green, red,
// unused). The virtual desktop is what GetSystemMetrics reports for all monitors together.
#include <windows.h>

#include "screen/screen_device.h"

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
    bitmap_ = ::CreateCompatibleBitmap(screen_dc_, static_cast<int>(width), static_cast<int>(height));
    if (bitmap_ == nullptr) return false;
    previous_ = ::SelectObject(memory_dc_, bitmap_);
    width_ = width;
    height_ = height;
    return true;
  }

  bool copy_area(int32_t left, int32_t top, uint32_t width, uint32_t height) override {
    return ::BitBlt(memory_dc_, 0, 0, static_cast<int>(width), static_cast<int>(height), screen_dc_, left, top, SRCCOPY) != 0;
  }

  bool read_pixels(std::span<uint8_t> out) override {
    if (bitmap_ == nullptr || out.size() != std::size_t{width_} * height_ * 4) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width_);
    info.bmiHeader.biHeight = -static_cast<LONG>(height_);  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // GetDIBits wants the bitmap out of any device context while it reads.
    ::SelectObject(memory_dc_, previous_);
    const int rows = ::GetDIBits(memory_dc_, bitmap_, 0, height_, out.data(), &info, DIB_RGB_COLORS);
    ::SelectObject(memory_dc_, bitmap_);
    return rows == static_cast<int>(height_);
  }

 private:
  void drop_surface() {
    if (bitmap_ == nullptr) return;
    ::SelectObject(memory_dc_, previous_);
    ::DeleteObject(bitmap_);
    bitmap_ = nullptr;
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
