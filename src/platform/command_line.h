// The program's arguments as UTF-8 text (on Windows read from the wide command line, since
// main's argv there is in the ANSI code page).
#pragma once

#include <string>
#include <vector>

namespace mero::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace mero::platform
