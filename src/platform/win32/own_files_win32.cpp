#include <windows.h>

#include "platform/own_files.h"

namespace mero::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

}  // namespace

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH: the rename is on the disk before the service goes on to stop or start
  // a build on the strength of it.
  if (::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return last_error();
}

std::error_code delete_own_file(const std::filesystem::path& path) {
  // Opened without following a link, and deleted through that handle: what is deleted is the file
  // that was opened.
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return {static_cast<int>(error), std::system_category()};
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const bool deleted = ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
  const std::error_code error = deleted ? std::error_code() : last_error();
  ::CloseHandle(file);
  return error;
}

bool is_file_in_use(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  return error.value() == ERROR_SHARING_VIOLATION || error.value() == ERROR_LOCK_VIOLATION ||
         error.value() == ERROR_ACCESS_DENIED;
}

}  // namespace mero::platform
