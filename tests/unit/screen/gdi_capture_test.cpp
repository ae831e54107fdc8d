// The GDI capture against the plain way of reading the screen (a compatible bitmap, BitBlt and
// GetDIBits), on a window painted with a known pattern: the DIB section read in place must give
// the same colour bytes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "screen/screen_capture.h"

namespace mero {
namespace {

// 32-bit B, G, R, X pixels, rows top to bottom.
BITMAPINFO top_down_pixels(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The screen read the plain way: width × height B, G, R, X pixels from (left, top).
std::vector<uint8_t> read_screen_plainly(int left, int top, int width, int height) {
  std::vector<uint8_t> out;
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return out;
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  if (::BitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY) != 0) {
    ::SelectObject(memory, old);
    BITMAPINFO info = top_down_pixels(width, height);
    out.resize(std::size_t(width) * height * 4);
    if (::GetDIBits(memory, bitmap, 0, height, out.data(), &info, DIB_RGB_COLORS) != height) out.clear();
  } else {
    ::SelectObject(memory, old);
  }
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return out;
}

// A top-most window showing random pixels, painted once and kept on screen while it lives.
class PatternWindow {
 public:
  PatternWindow(int x, int y, int width, int height) : width_(width), height_(height) {
    pixels_.resize(std::size_t(width) * height);
    std::mt19937 rng(3);
    for (auto& p : pixels_) p = rng() & 0xFFFFFF;
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MeroCapturePattern";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y,
                                width, height, nullptr, nullptr, wc.hInstance, nullptr);
    if (window_ == nullptr) return;
    pump();
    HDC dc = ::GetDC(window_);
    BITMAPINFO info = top_down_pixels(width, height);
    ::SetDIBitsToDevice(dc, 0, 0, width, height, 0, 0, 0, height, pixels_.data(), &info, DIB_RGB_COLORS);
    ::ReleaseDC(window_, dc);
    ::GdiFlush();
    pump();
  }
  ~PatternWindow() {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }
  bool shown() const { return window_ != nullptr; }
  uint32_t pixel(int x, int y) const { return pixels_[std::size_t(y) * width_ + x]; }

 private:
  static void pump() {
    for (int i = 0; i < 20; ++i) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
      ::Sleep(10);
    }
  }
  int width_, height_;
  std::vector<uint32_t> pixels_;
  HWND window_ = nullptr;
};

TEST(GdiCapture, DibSectionReadInPlaceGivesThePixelsOfGetDIBits) {
  PatternWindow pattern(40, 30, 173, 91);
  ScreenCapturer capturer;
  CapturedPicture picture;
  if (!capturer.capture(picture).ok()) GTEST_SKIP() << "no screen to capture in this session";
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN), top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const std::vector<uint8_t> plain =
      read_screen_plainly(left, top, static_cast<int>(picture.width), static_cast<int>(picture.height));
  ASSERT_EQ(plain.size(), picture.pixels.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < plain.size(); i += 4) differing += std::memcmp(&plain[i], &picture.pixels[i], 3) != 0;
  EXPECT_EQ(differing, 0u);

  // The copying capture gives the same bytes as the one read in place.
  ScreenFrame frame;
  ASSERT_TRUE(capturer.capture(frame).ok());
  ASSERT_EQ(frame.pixels.size(), plain.size());
  differing = 0;
  for (std::size_t i = 0; i < plain.size(); i += 4) differing += std::memcmp(&plain[i], &frame.pixels[i], 3) != 0;
  EXPECT_EQ(differing, 0u);

  // The pattern itself is in the picture, where the window is: the comparison above was not
  // one of two empty screens.
  ASSERT_TRUE(pattern.shown());
  std::size_t wrong = 0;
  for (int y = 0; y < 91; ++y) {
    for (int x = 0; x < 173; ++x) {
      const std::size_t at = (std::size_t(30 - top + y) * picture.width + std::size_t(40 - left + x)) * 4;
      uint32_t got = 0;
      std::memcpy(&got, &picture.pixels[at], 3);
      wrong += got != pattern.pixel(x, y);
    }
  }
  EXPECT_EQ(wrong, 0u) << "pixels of the painted window that differ";
}

}  // namespace
}  // namespace mero
