#include <windows.h>
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::to_utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace mero::platform
