#include <windows.h>

#include <algorithm>

#include "platform/private_log.h"
#include "platform/win32/unheld_open_win32.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

using win32::UniqueHandle;

constexpr DWORD SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD NO_FOLLOW = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

HANDLE open_log(const std::wstring& name, DWORD disposition) {
  return win32::open_unheld(name, FILE_READ_ATTRIBUTES | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE, SHARING, nullptr,
                            disposition, NO_FOLLOW);
}

// Removes the name (a link's own, never what it points to).
bool remove_name(const std::wstring& name) {
  UniqueHandle entry(win32::open_unheld(name, DELETE | FILE_READ_ATTRIBUTES, SHARING, nullptr, OPEN_EXISTING,
                                         NO_FOLLOW | FILE_FLAG_BACKUP_SEMANTICS));
  FILE_DISPOSITION_INFO gone{TRUE};
  return entry && ::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &gone, sizeof gone);
}

// The log opened as a plain file with a single name; anything else in its place loses that name.
// No right to delete is asked for the plain file, so a reader that holds the log open without
// sharing deletion does not stop the line.
UniqueHandle open_plain(const std::wstring& name) {
  UniqueHandle file(open_log(name, OPEN_ALWAYS));
  if (!file) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return UniqueHandle();
  const bool plain = (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                     info.nNumberOfLinks == 1;
  if (plain) return file;
  file.reset();
  if (!remove_name(name)) return UniqueHandle();
  return UniqueHandle(open_log(name, CREATE_NEW));
}

}  // namespace

bool append_private_log(const std::filesystem::path& path, std::string_view text, std::uintmax_t limit) {
  UniqueHandle file = open_plain(path.wstring());
  if (!file) return false;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return false;
  if (static_cast<std::uintmax_t>(size.QuadPart) > limit) {
    FILE_END_OF_FILE_INFO empty{};
    if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &empty, sizeof empty)) return false;
  }
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END)) return false;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file.get(), text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace mero::platform
