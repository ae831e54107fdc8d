#include "platform/command_line.h"

namespace mero::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace mero::platform
