/*
 * Runs external tools as child processes through the win32 ChildProcess layer, with output capped
 * at MAX_TOOL_OUTPUT. start_tool hands back a running child behind the ToolProcess interface, and
 * run_tool decodes what that child's take_output returns. The captured runners wait for the end
 * and collect stdout, stderr and the exit code into a ToolOutcome. A flag passed down to the child
 * layer decides whether the child's descendants may outlive it.
 */
#include "platform/tool.h"
#include "platform/win32/child_process_win32.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

class WindowsToolProcess final : public ToolProcess {
 public:
  explicit WindowsToolProcess(std::unique_ptr<win32::ChildProcess> child) : child_(std::move(child)) {}
  ~WindowsToolProcess() override = default;  // the child ends its tree when still running

  bool running() override { return child_->running(); }
  void terminate() override { child_->terminate(); }
  std::string take_output() override { return child_->take_stdout(); }

 private:
  std::unique_ptr<win32::ChildProcess> child_;
};

}  // namespace

std::unique_ptr<ToolProcess> start_tool(const std::string& program, const std::vector<std::string>& args) {
  win32::ChildProcess::Options options;
  options.max_output = MAX_TOOL_OUTPUT;
  auto child = win32::ChildProcess::start(program, args, options);
  // A failed start gives nullptr and drops the launch error; run_captured keeps it in launch_error
  // instead.
  if (!child) return nullptr;
  return std::make_unique<WindowsToolProcess>(std::move(*child));
}

namespace {

// The two public wrappers below differ only in descendants_outlive, which goes unchanged to the
// child layer.
ToolOutcome run_captured(const std::string& program, const std::vector<std::string>& args, bool descendants_outlive) {
  ToolOutcome outcome;
  win32::ChildProcess::Options options;
  options.capture_stderr = true;
  options.max_output = MAX_TOOL_OUTPUT;
  options.descendants_outlive = descendants_outlive;
  auto child = win32::ChildProcess::start(program, args, options);
  if (!child) {
    // started stays false and both outputs stay empty, so callers can tell a launch failure from a
    // tool that ran.
    outcome.launch_error = child.error();
    return outcome;
  }
  outcome.started = true;
  (*child)->wait();
  // Output is taken only after wait returns.
  outcome.output = (*child)->take_stdout();
  outcome.error_output = (*child)->take_stderr();
  // Windows has no signals: every end is an exit code.
  const unsigned long code = (*child)->exit_code();
  // A code above INT_MAX wraps to a negative int, e.g. 3000000000 becomes -1294967296, while
  // exit_text keeps the unsigned value.
  outcome.exit_code = static_cast<int>(code);
  outcome.exit_text = "exit code: " + std::to_string(code);
  return outcome;
}

}  // namespace

ToolOutcome run_tool_captured(const std::string& program, const std::vector<std::string>& args) {
  return run_captured(program, args, false);
}

ToolOutcome run_tool_captured_leaving_descendants(const std::string& program, const std::vector<std::string>& args) {
  return run_captured(program, args, true);
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto tool = start_tool(program, args);
  // A failed start gives an empty string, the same as a tool that printed nothing.
  if (!tool) return {};
  return decode_tool_output(tool->take_output());
}

// Bytes are read in the system's OEM code page from GetOEMCP.
std::string decode_tool_output(std::string_view bytes) { return win32::decode_console_bytes(bytes, ::GetOEMCP()); }

}  // namespace mero::platform
