#include <string>
#include <vector>

#include "main/startup.h"
#include "platform/command_line.h"

int main(int argc, char** argv) { return mero::agent_main(mero::platform::command_line_arguments(argc, argv)); }
