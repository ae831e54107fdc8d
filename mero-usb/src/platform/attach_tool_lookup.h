// Where the USB/IP attach tool may be: a few fixed install locations, then the system's own
// program search (the search path). The core decides from these facts (manager/attach_tool.h);
// tests hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mero_usb/platform/object_security.h"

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
  // Whether a path found may be run: the file and its folders belong to the system and nobody
  // else may change them. Unset: every path may.
  std::function<bool(const std::string& path)> trusted;
  std::function<ToolSearchRun()> search;
  // Whether the virtual host controller the tool attaches to is there; unset: taken as there.
  std::function<bool()> driver_present;
  // The tool's arguments to attach the device busid offered on 127.0.0.1:port; unset: the
  // Windows tool's "attach -r 127.0.0.1 -p {port} -b {busid}".
  std::function<std::vector<std::string>(uint16_t port, const std::string& busid)> attach_arguments;
};

// Whether a program may be run, from the owner and access list of its file, then of its folder,
// then of each folder above up to the root (an entry is nothing when it could not be read).
using SecurityChainCheck = std::function<bool(const std::vector<std::optional<ObjectSecurity>>& chain)>;

// This system's locations and search. Where the system keeps owners and access lists of that kind
// (Windows), a path is trusted when chain_trusted says so for the path as given and for the path
// it really leads to; elsewhere chain_trusted is not used.
AttachToolLocator system_attach_tool_locator(const SecurityChainCheck& chain_trusted);

}  // namespace mero::usb
