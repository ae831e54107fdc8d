// File operation errors in the system's words. The C++ library of the MinGW build reports Win32
// errors with the C library's errno texts ("Input/output error" for an access denial) or in
// their errno form; both are turned back into the Win32 error and its FormatMessageW text.
#include <windows.h>

#include <cerrno>

#include "platform/error_text.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

// The Win32 error behind an errno value as the C runtime maps them; 0 when there is none.
unsigned long win32_error_of_errno(int value) {
  switch (value) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EPERM: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return 0;
  }
}

}  // namespace

// errno values the C++ library produces itself for conditions it detects (not from a Win32 call).
bool library_errno(int value) {
  return value == ENOTDIR || value == EISDIR || value == ELOOP || value == ENOTSUP || value == EOVERFLOW;
}

std::string system_error_text(const std::error_code& error) {
  const DWORD last = ::GetLastError();  // before anything else can change it
  if (error.category() == std::system_category()) return win32::error_text(static_cast<unsigned long>(error.value()));
  if (error.category() == std::generic_category()) {
    // The library hands many Win32 errors over as they came, under the errno label ("Input/output
    // error" for an access denial): a value that is the thread's last error, or no errno value of
    // a file operation at all, is a Win32 error.
    const unsigned long value = static_cast<unsigned long>(error.value());
    const unsigned long mapped = win32_error_of_errno(error.value());
    if (value == last && mapped != last) return win32::error_text(value);
    if (mapped != 0) return win32::error_text(mapped);
    if (error.value() > 0 && !library_errno(error.value())) return win32::error_text(value);
  }
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

bool is_permission_denied(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) return true;
  const bool win32_form = error.category() == std::system_category() || error.category() == std::generic_category();
  return win32_form && error.value() == ERROR_ACCESS_DENIED;
}

std::error_code last_file_error() {
  if (const DWORD code = ::GetLastError(); code != 0) return {static_cast<int>(code), std::system_category()};
  return {errno, std::generic_category()};
}

}  // namespace mero::platform
