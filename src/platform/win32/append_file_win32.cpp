/*
 * Implements AppendFile on Windows with a raw handle kept as a long long, where -1 means none. A
 * file is opened or created for appending and written in whole strings. Its size can be read, and
 * is_at tells whether the open handle is still the file found at a given path, which stops being
 * so once that file is renamed or deleted away.
 */
#include "platform/append_file.h"

#include <algorithm>
#include <io.h>
#include <stdio.h>

#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

HANDLE handle_of(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

}  // namespace

// OPEN_ALWAYS creates the file when it is missing. Asking for FILE_APPEND_DATA without plain write
// access makes every write land at the current end.
Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Shared for reading, writing and deletion, so another process may read the log or rotate it
  // (rename, delete) while this one holds it open.
  HANDLE h = ::CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::last_error_text());
  return AppendFile(static_cast<long long>(reinterpret_cast<intptr_t>(h)));
}

// The moved-from file is left with handle -1, so its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::CloseHandle(handle_of(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::CloseHandle(handle_of(handle_));
}

bool AppendFile::write_all(std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    // Each write is capped at 1 GiB so the count fits a DWORD. Writing 0 bytes counts as a
    // failure, so the loop cannot spin forever.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(handle_of(handle_), text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

std::uintmax_t AppendFile::size() const {
  LARGE_INTEGER size{};
  // A failed query, or a negative size, reads as 0.
  if (!::GetFileSizeEx(handle_of(handle_), &size) || size.QuadPart < 0) return 0;
  return static_cast<std::uintmax_t>(size.QuadPart);
}

bool AppendFile::is_at(const std::filesystem::path& path) const {
  BY_HANDLE_FILE_INFORMATION open_file{};
  if (!::GetFileInformationByHandle(handle_of(handle_), &open_file)) return false;
  // Only attributes are asked for, with full sharing, so opening the path does not disturb other
  // users of the file. A missing path gives false.
  win32::UniqueHandle named(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!named || !::GetFileInformationByHandle(named.get(), &info)) return false;
  // The volume serial number and file index identify the file itself. So the match holds however
  // the path is spelled, and fails once the path names a different file.
  return open_file.dwVolumeSerialNumber == info.dwVolumeSerialNumber &&
         open_file.nFileIndexHigh == info.nFileIndexHigh && open_file.nFileIndexLow == info.nFileIndexLow;
}

// Tells whether standard error goes to a console or terminal rather than a file or pipe.
bool stderr_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

}  // namespace mero::platform
