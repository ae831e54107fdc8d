// The console's own output: message lines on standard output, events on standard error, with
// control characters shown escaped (terminal_text.h). Safe to call from any thread.
#pragma once

#include <string>

namespace console {

void print_line(const std::string& line);
void event(const std::string& text);

}  // namespace console
