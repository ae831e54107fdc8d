// A Windows test program for typed input: shows a focused window covering the screen and
// appends every character it receives (WM_CHAR, surrogate pairs joined) to the file named on its
// command line as UTF-8; a key press of Enter is written as "\n". Writes "ready" to FILE.ready
// once its window has the focus.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

FILE* g_out = nullptr;
wchar_t g_high = 0;

void write_utf16(const wchar_t* units, int count) {
  char utf8[16];
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, units, count, utf8, sizeof utf8, nullptr, nullptr);
  if (n > 0) {
    std::fwrite(utf8, 1, static_cast<size_t>(n), g_out);
    std::fflush(g_out);
  }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CHAR: {
      const auto unit = static_cast<wchar_t>(wparam);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        g_high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF && g_high != 0) {
        const wchar_t pair[2] = {g_high, unit};
        g_high = 0;
        write_utf16(pair, 2);
      } else if (unit == L'\r') {
        write_utf16(L"\n", 1);
      } else {
        write_utf16(&unit, 1);
      }
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  g_out = ::_wfopen(argv[1], L"ab");
  if (g_out == nullptr) return 3;

  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"MeroTextSink";
  wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  if (::RegisterClassW(&wc) == 0) return 4;
  HWND window = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"text sink", WS_POPUP | WS_VISIBLE, 0, 0,
                                  ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                  wc.hInstance, nullptr);
  if (window == nullptr) return 5;
  ::SetForegroundWindow(window);
  ::SetFocus(window);

  const std::wstring ready = std::wstring(argv[1]) + L".ready";
  if (FILE* f = ::_wfopen(ready.c_str(), L"wb")) {
    std::fputs("ready", f);
    std::fclose(f);
  }

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  std::fclose(g_out);
  return 0;
}
