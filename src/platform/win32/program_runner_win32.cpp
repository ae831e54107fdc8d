// Child processes for the download tools, through the Windows layer's child processes (no
// window, both output streams captured, the tree in a job object).
#include "platform/win32/child_process_win32.h"
#include "platform/win32/windows_tools.h"
#include "platform/program_runner.h"

namespace mero::updater {

Result<ProgramOutcome> run_program(const std::string& program, const std::vector<std::string>& arguments) {
  platform::win32::ChildProcess::Options options;
  options.capture_stderr = true;
  options.max_output = MAX_CAPTURED_OUTPUT;
  auto child = platform::win32::ChildProcess::start(program, arguments, options);
  if (!child) return fail(child.error());
  ProgramOutcome outcome;
  (*child)->wait();
  outcome.standard_output = (*child)->take_stdout();
  outcome.standard_error = (*child)->take_stderr();
  outcome.exit_code = static_cast<int>((*child)->exit_code());
  return outcome;
}

std::string curl_program() { return platform::win32::curl_program_name(); }
std::string powershell_program() { return platform::win32::powershell_program_name(); }

}  // namespace mero::updater
