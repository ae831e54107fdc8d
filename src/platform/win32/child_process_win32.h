// Child processes of the Windows layer: a program and its argument list (quoted as the C
// runtime splits them back), no window (CREATE_NO_WINDOW), standard input from NUL, standard
// output and error read through pipes by a thread each. The child inherits exactly its own three
// standard handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), never another child's pipe, and the whole
// process tree runs in a kill-on-close job object, so ending the child also ends whatever it
// started.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32_support.h"
#include "util/result.h"

namespace mero::platform::win32 {

// The command line CreateProcessW gets: each argument quoted where needed so that
// CommandLineToArgvW and the C runtime give back exactly the same list.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args);

class PipeReader;

class ChildProcess {
 public:
  struct Options {
    bool capture_stderr = false;
    std::size_t max_output = 8u << 20;  // per stream; the rest is read and dropped
    // The processes the child starts outlive it: no job ends them when the child ends or its
    // output has been taken (for a tool that leaves a helper running, such as an attach tool).
    // Ending the child itself (terminate, destruction while it runs) ends only the child.
    bool descendants_outlive = false;
  };
  // How long terminate() waits for the ended process to go.
  static constexpr std::chrono::milliseconds TERMINATE_WAIT{10000};

  // Starts the program named by its full path (passed to CreateProcessW as the application name,
  // never looked for on the search path); a name that is not a full path is refused. The error
  // is the system's (a missing program: "The system cannot find the file specified.").
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& program, const std::vector<std::string>& args,
                                                     const Options& options);
  ~ChildProcess();  // ends the tree when it is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // Waits up to the time (or for ever); false when it did not end in time.
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Waits for the child to end or for a stop request, whichever comes first; false on the stop
  // (the child is left running: terminate() ends it).
  bool wait(std::stop_token stop);
  // Ends every process of the tree with exit code 1 and waits (at most TERMINATE_WAIT) for the
  // child to go.
  void terminate();
  unsigned long exit_code();

  // After the child ended: what each stream printed (readers drain for at most `drain` more,
  // then the tree is ended so a grandchild holding the pipe cannot keep the caller waiting).
  std::string take_stdout(std::chrono::milliseconds drain = std::chrono::seconds(2));
  std::string take_stderr(std::chrono::milliseconds drain = std::chrono::seconds(2));

 private:
  ChildProcess() = default;
  void finish_readers(std::chrono::milliseconds drain);
  UniqueHandle job_;  // none when the descendants outlive the child
  UniqueHandle process_;
  std::unique_ptr<PipeReader> out_;
  std::unique_ptr<PipeReader> err_;
};

}  // namespace mero::platform::win32
