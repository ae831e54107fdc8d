// Console tools run as child processes: a program and its argument vector, never a shell. The
// child gets no window and its standard input comes from nowhere. start_tool and run_tool keep
// standard output only (read to the end by a thread of its own so the child never blocks on a
// full pipe); run_tool_captured keeps both output streams and how the program ended.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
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

// Starts the program (on Windows named by its full path and never looked for; elsewhere looked
// up on the search path). Null when it cannot be started.
std::unique_ptr<ToolProcess> start_tool(const std::string& program, const std::vector<std::string>& args);

// Everything one finished run of a tool tells: whether it started (and why not), how it ended,
// and both of its output streams.
struct ToolOutcome {
  bool started = false;
  std::string launch_error;  // the system's reason when it could not be started
  int exit_code = -1;        // the program's exit code; -1 when it ended another way (a signal)
  std::string exit_text;     // how it ended as the system words it ("exit status: 1", "signal: 9")
  std::string output;        // standard output, raw bytes (at most MAX_TOOL_OUTPUT)
  std::string error_output;  // standard error, raw bytes (at most MAX_TOOL_OUTPUT)
  bool succeeded() const { return started && exit_code == 0; }
};

// Runs the program to its end, no time limit, standard input from nowhere.
ToolOutcome run_tool_captured(const std::string& program, const std::vector<std::string>& args);

// As run_tool_captured, but the processes the program starts and leaves running (a helper that
// carries on its work, as some USB/IP attach tools leave one) are not ended when it has ended.
// run_tool_captured ends them on systems where a tool's process tree is ended as a whole.
ToolOutcome run_tool_captured_leaving_descendants(const std::string& program, const std::vector<std::string>& args);

// Runs the program to its end and returns its standard output as UTF-8 text (decoded with
// decode_tool_output); empty text when it cannot be started. No time limit.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// A console tool's output as UTF-8 text, ill-formed input replaced by U+FFFD. Windows tools
// write in the console's (OEM) code page, or UTF-16 when asked to: text that is already
// well-formed UTF-8 stays as it is, UTF-16 (with a byte order mark, or plainly so) and the
// OEM code page are decoded. Elsewhere the output is taken as UTF-8.
std::string decode_tool_output(std::string_view bytes);

}  // namespace mero::platform
