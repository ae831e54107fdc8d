// Text from agents made safe for the operator's terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 are written as visible escapes (\x1b, \u009b), so that no escape
// sequence an agent sends reaches the terminal raw. A backslash stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace console {

std::string terminal_safe(std::string_view text);

}  // namespace console
