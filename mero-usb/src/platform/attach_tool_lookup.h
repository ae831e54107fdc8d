// Where the USB/IP attach tool may be: a few fixed install locations, then the system's own
// program search (the search path). The core decides from these facts (manager/attach_tool.h);
// tests hand in their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mero::usb {

// What the program search printed: started is false when it could not be run at all.
struct ToolSearchRun {
  bool started = false;
  int exit_code = -1;
  std::string output;  // standard output, as printed (one path per line)
};

struct AttachToolLocator {
  std::vector<std::string> known_paths;  // looked at in this order
  std::function<bool(const std::string& path)> exists;
  std::function<ToolSearchRun()> search;
};

// This system's locations and search.
AttachToolLocator system_attach_tool_locator();

}  // namespace mero::usb
