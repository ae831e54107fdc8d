// Small helpers the Windows platform layer shares: UTF-8 <-> UTF-16 text, the system's error
// texts, and an owning kernel handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace mero::platform::win32 {

// Ill-formed input becomes U+FFFD in both directions.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// Bytes a console tool wrote: UTF-16LE when they start with its byte order mark or plainly are
// UTF-16LE (a zero in every second byte of mostly ASCII text), as they are when well-formed
// UTF-8, otherwise text in the given code page (the OEM one for console tools).
std::string decode_console_bytes(std::string_view bytes, unsigned code_page);

// "{system text} (os error {code})", the form every module reports system errors in.
std::string error_text(unsigned long code);
inline std::string last_error_text() { return error_text(::GetLastError()); }

// A kernel handle closed when it goes (null and INVALID_HANDLE_VALUE both mean none).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace mero::platform::win32
