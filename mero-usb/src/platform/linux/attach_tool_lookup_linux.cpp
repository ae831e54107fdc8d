// Where the USB/IP attach tool may be on Linux: the same fixed places as on Windows, mapped to
// this system's folders (the Brenix folder, /opt for program files, the root folder), and then
// the "usbip" program on the search path, printed as the Windows program search prints it. The
// Linux tool takes the port before the command ("usbip --tcp-port {port} attach ..."), and an
// attach needs the vhci-hcd kernel driver.
#include <unistd.h>

#include <filesystem>

#include "mero_usb/platform/attach_tool_lookup.h"
#include "platform/host.h"

namespace mero::usb {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

ToolSearchRun search_path_for_usbip() {
  ToolSearchRun run;
  run.started = true;
  run.exit_code = 1;
  const auto path = platform::env_var("PATH");
  if (!path) return run;
  std::size_t start = 0;
  while (start <= path->size()) {
    const auto end = path->find(':', start);
    const std::string dir = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / "usbip";
      if (is_executable_file(candidate)) {
        run.output += candidate.string() + "\n";
        run.exit_code = 0;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return run;
}

}  // namespace

AttachToolLocator system_attach_tool_locator(const SecurityChainCheck&) {
  AttachToolLocator locator;
  locator.known_paths = {
      (platform::brenix_dir() / "usbip" / "usbip").string(),
      "/opt/usbip-win2/usbip",
      "/opt/USBIP/usbip",
      "/usbip/usbip",
  };
  locator.exists = [](const std::string& path) { return is_executable_file(path); };
  locator.search = search_path_for_usbip;
  locator.driver_present = [] {
    std::error_code ec;
    return fs::exists("/sys/bus/platform/drivers/vhci_hcd", ec) || fs::exists("/sys/devices/platform/vhci_hcd.0", ec);
  };
  locator.attach_arguments = [](uint16_t port, const std::string& busid) {
    return std::vector<std::string>{"--tcp-port", std::to_string(port), "attach", "-r", "127.0.0.1", "-b", busid};
  };
  return locator;
}

}  // namespace mero::usb
