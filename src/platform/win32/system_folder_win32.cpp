#include <windows.h>

#include "platform/test_setting.h"
#include "platform/win32/win32_support.h"
#include "platform/win32/windows_tools_win32.h"

namespace mero::platform::win32 {

std::filesystem::path system_folder() {
  if (auto v = test_setting("MERO_SYSTEM_DIR"); v && !v->empty()) return std::filesystem::path(to_wide(*v));
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, n));
}

std::string system_program(const std::filesystem::path& relative) {
  const auto folder = system_folder();
  // Without the folder the bare name is given, which the child-process layer refuses to look for.
  if (folder.empty()) return to_utf8(relative.native());
  return to_utf8((folder / relative).native());
}

}  // namespace mero::platform::win32
