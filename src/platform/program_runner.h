// Running a helper program (the download tools) as a child process with an argument vector,
// never through a shell, capturing what it writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace mero::updater {

struct ProgramOutcome {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs program (on Windows its full path, never looked for; elsewhere looked up on the search
// path) with the arguments and waits for it to end. The error is the system's text when the
// program could not be started.
using ProgramRunner =
    std::function<Result<ProgramOutcome>(const std::string& program, const std::vector<std::string>& arguments)>;

// The platform's runner. Each captured stream keeps at most MAX_CAPTURED_OUTPUT bytes; the rest is
// read and dropped so the child never blocks on a full pipe.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT = 1024 * 1024;
Result<ProgramOutcome> run_program(const std::string& program, const std::vector<std::string>& arguments);

// The download tools as this platform names them (on Windows, full paths in the system folder).
std::string curl_program();
std::string powershell_program();

}  // namespace mero::updater
