// Where the USB/IP attach tool may be on Windows: the fixed install locations, then where.exe.
#include <windows.h>

#include "platform/attach_tool_lookup.h"
#include "platform/host.h"
#include "platform/win32/child_process_win32.h"
#include "platform/win32/win32_support.h"
#include "platform/win32/windows_tools.h"

namespace mero::usb {
namespace {

bool is_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(platform::win32::to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

ToolSearchRun search_with_where() {
  ToolSearchRun run;
  const auto command = platform::win32::where_command("usbip.exe");
  auto child = platform::win32::ChildProcess::start(command.program, command.args, {});
  if (!child) return run;
  run.started = true;
  (*child)->wait();
  run.output = (*child)->take_stdout();
  run.exit_code = static_cast<int>((*child)->exit_code());
  return run;
}

}  // namespace

AttachToolLocator system_attach_tool_locator() {
  AttachToolLocator locator;
  locator.known_paths = {
      (platform::brenix_dir() / "usbip" / "usbip.exe").string(),
      "C:\\Program Files\\usbip-win2\\usbip.exe",
      "C:\\Program Files\\USBIP\\usbip.exe",
      "C:\\usbip\\usbip.exe",
  };
  locator.exists = is_file;
  locator.search = search_with_where;
  return locator;
}

}  // namespace mero::usb
