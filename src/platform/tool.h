// Console tools run as child processes: a program and its argument vector, never a shell. The
// child gets no window, its standard input and error go nowhere, and its standard output is
// read to the end by a thread of its own so the child never blocks on a full pipe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace mero::platform {

// What is kept of one tool's standard output; the rest is read and dropped, so a tool that
// prints without end costs bounded memory.
inline constexpr std::size_t MAX_TOOL_OUTPUT = 8u << 20;

class ToolProcess {
 public:
  virtual ~ToolProcess() = default;  // a child still running is ended and waited for
  // False once the program has ended (never blocks).
  virtual bool running() = 0;
  // Ends the program (exit code 1 where the system has such a thing) and waits for it.
  virtual void terminate() = 0;
  // Waits for the program to end and returns the raw bytes it printed (at most MAX_TOOL_OUTPUT).
  virtual std::string take_output() = 0;
};

// Starts the program, looked up on the search path. Null when it cannot be started.
std::unique_ptr<ToolProcess> start_tool(const std::string& program, const std::vector<std::string>& args);

// Runs the program to its end and returns its standard output decoded as UTF-8 (ill-formed
// bytes become U+FFFD); empty text when it cannot be started. No time limit.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace mero::platform
