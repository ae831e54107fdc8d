// The USB/IP attach tool probe behind "vhciAvailable" and the "windows-vhci" capability.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mero_usb/platform/attach_tool_lookup.h"

namespace mero::usb {

// This system's locations and search, with the rule of manager/tool_trust.h for which copies may
// be run.
AttachToolLocator system_attach_tool_locator();

// The first known path that exists and may be run, else the first line printed by a successful
// search when that path may be run.
std::optional<std::string> find_attach_tool(const AttachToolLocator& locator);
// True when a known path exists and may be run, or the search ran and succeeded (and, where
// paths are checked, printed one that may be run).
bool attach_tool_present(const AttachToolLocator& locator);

// True when the tool is present and the driver it attaches to is there: an attach can work.
bool attach_possible(const AttachToolLocator& locator);
// The tool's arguments to attach busid from 127.0.0.1:port, in the syntax of this system's tool.
std::vector<std::string> attach_tool_arguments(const AttachToolLocator& locator, uint16_t port,
                                               const std::string& busid);

// The first line of a search's output (decoded as the system's tools print text, ill-formed
// input replaced, line end and white space trimmed), or nothing when it is empty.
std::optional<std::string> first_search_line(std::string_view output);

}  // namespace mero::usb
