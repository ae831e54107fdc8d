#include "platform/regular_file.h"

#include <algorithm>

#include "platform/win32/win32_support.h"

namespace mero::platform {

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of its target,
  // and the attribute check below then refuses it. A folder cannot be opened without
  // FILE_FLAG_BACKUP_SEMANTICS, and a pipe or device is not FILE_TYPE_DISK.
  const win32::UniqueHandle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::nullopt;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::nullopt;
  }

  std::string text(max_bytes, '\0');
  std::size_t used = 0;
  while (used < max_bytes) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max_bytes - used, 1u << 20));
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data() + used, want, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    used += got;
  }
  text.resize(used);
  return text;
}

}  // namespace mero::platform
