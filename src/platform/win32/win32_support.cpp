#include "platform/win32/win32_support.h"

#include <algorithm>

#include "util/utf8.h"

namespace mero::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool looks_like_utf16le(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  std::size_t zero_high = 0;
  for (std::size_t i = 1; i < bytes.size(); i += 2) zero_high += bytes[i] == '\0' && bytes[i - 1] != '\0';
  return zero_high * 4 >= bytes.size() / 2 * 3;  // three quarters of the characters
}

std::string from_utf16le(std::string_view bytes) {
  std::wstring wide(bytes.size() / 2, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return to_utf8(wide);
}

}  // namespace

std::string decode_console_bytes(std::string_view bytes, unsigned code_page) {
  if (bytes.empty()) return {};
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return from_utf16le(bytes.substr(2));
  if (looks_like_utf16le(bytes)) return from_utf16le(bytes);
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 0x7fffffff));
  const int n = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return to_utf8_lossy(bytes);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n);
  return to_utf8(wide);
}

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = to_utf8(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "system error";
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace mero::platform::win32
