/*
 * Runs external tools on Linux with posix_spawnp and captures their output through pipes.
 * start_tool returns a LinuxToolProcess whose own thread drains the tool's standard output while
 * the caller checks on it, kills it or takes the output. run_tool_captured instead reads standard
 * output and standard error on the calling thread in collect, then reaps the child. Both send
 * standard input from /dev/null, cap each captured stream at MAX_TOOL_OUTPUT and, once the tool
 * has exited, keep reading for at most DRAIN_AFTER_EXIT.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/tool.h"
#include "util/utf8.h"

// Tools inherit the service's whole environment through environ.
extern char** environ;

namespace mero::platform {
namespace {

using SteadyTicks = std::chrono::steady_clock::rep;

// How long the reader goes on draining after the program itself has ended: a grandchild that
// inherited the pipe must not keep the caller waiting.
constexpr auto DRAIN_AFTER_EXIT = std::chrono::seconds(2);

// Until stop_reader joins it, the reader thread started in the constructor is the only one writing
// output_; the other methods touch output_ only after that join.
class LinuxToolProcess final : public ToolProcess {
 public:
  LinuxToolProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {
    reader_ = std::thread([this] { read_until_end(); });
  }

  ~LinuxToolProcess() override {
    // Destruction kills a tool still running and stops the reader at once, dropping whatever it
    // has not read yet.
    if (!reaped_) terminate();
    stop_reader(std::chrono::steady_clock::now());
  }

  bool running() override {
    if (reaped_) return false;
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD counts as reaped, so running stays false from then on.
    if (rc == pid_ || (rc < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
  }

  void terminate() override {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);  // the tool's whole process group
      ::kill(pid_, SIGKILL);
      wait_blocking();
    }
    stop_reader(std::chrono::steady_clock::now());
    // Output from a killed tool is thrown away.
    output_.clear();
  }

  std::string take_output() override {
    // Blocks until the tool exits, then lets the reader go on for up to DRAIN_AFTER_EXIT, ending
    // sooner at end of file.
    wait_blocking();
    stop_reader(std::chrono::steady_clock::now() + DRAIN_AFTER_EXIT);
    return std::move(output_);
  }

 private:
  void wait_blocking() {
    while (!reaped_) {
      int status = 0;
      const pid_t rc = ::waitpid(pid_, &status, 0);
      // Any error other than EINTR also ends the wait, so the loop cannot spin on a child that is
      // gone.
      if (rc == pid_ || (rc < 0 && errno != EINTR)) reaped_ = true;
    }
  }

  void stop_reader(std::chrono::steady_clock::time_point deadline) {
    if (!reader_.joinable()) return;
    // The deadline travels as raw steady_clock ticks in an atomic. The reader checks it between
    // polls of 50 ms, so it stops roughly within one poll after the deadline.
    stop_at_.store(deadline.time_since_epoch().count());
    // The descriptor is closed only after the join, so the reader never uses a closed one.
    reader_.join();
    ::close(output_fd_);
  }

  void read_until_end() {
    char buffer[16384];
    while (true) {
      const SteadyTicks stop = stop_at_.load();
      if (stop != NO_STOP && std::chrono::steady_clock::now().time_since_epoch().count() >= stop) return;
      pollfd p{output_fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno != EINTR) return;
      if (rc <= 0) continue;
      const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
      // A read of 0 is end of file: every copy of the write end has closed, including copies held
      // by the tool's children.
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      // Bytes beyond MAX_TOOL_OUTPUT are still read and dropped, so the tool does not block on a
      // full pipe.
      const std::size_t room = MAX_TOOL_OUTPUT - output_.size();
      output_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }

  // NO_STOP (-1) means no deadline has been set; stop_at_ holds it until stop_reader stores one.
  static constexpr SteadyTicks NO_STOP = -1;
  pid_t pid_;
  int output_fd_;
  bool reaped_ = false;
  std::string output_;
  std::atomic<SteadyTicks> stop_at_{NO_STOP};
  std::thread reader_;
};

// The spawn attributes and file actions, released however start_tool leaves.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::unique_ptr<ToolProcess> start_tool(const std::string& program, const std::vector<std::string>& args) {
  // An empty program gives nullptr, as does a failed pipe or spawn.
  if (program.empty()) return nullptr;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;

  SpawnSetup setup;
  // Standard input reads /dev/null, standard output goes to the pipe and standard error is
  // discarded. The dup2 copy on fd 1 is not close-on-exec, while both original pipe ends close at
  // exec.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that ending the tool also ends whatever it started.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGPIPE goes back to its default in the tool, because an ignored signal stays ignored across
  // exec.
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // Group 0 makes the tool's pid its process group id, which kill(-pid_) in terminate addresses.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // posix_spawnp searches PATH for program, and argv[0] is program as given.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(pipe_fds[1]);
  // The parent's write end was closed just above, so the reader sees end of file once the tool and
  // its children close theirs.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return nullptr;
  }
  try {
    return std::make_unique<LinuxToolProcess>(pid, pipe_fds[0]);
  } catch (const std::exception&) {  // no thread for the reader: give up on this tool
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    return nullptr;
  }
}

namespace {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// E.g. "exit status: 3" for exit(3) and "signal: 9" for SIGKILL; any other status shows its raw
// number.
std::string exit_text_of(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "wait status: " + std::to_string(status);
}

// Reads both pipes until both end, keeping at most MAX_TOOL_OUTPUT of each, and reaps the child.
// Once the child has ended, the pipes are drained for a short while only (a grandchild that
// inherited them must not keep the caller waiting).
void collect(pid_t pid, int out_fd, int err_fd, ToolOutcome& outcome) {
  // fds and sinks share an index, 0 for standard output and 1 for standard error, and an fds entry
  // becomes -1 once its pipe is closed.
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&outcome.output, &outcome.error_output};
  bool reaped = false;
  int status = 0;
  std::chrono::steady_clock::time_point drain_until{};
  char buffer[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // The child is checked without blocking on each round. Once it is reaped, the pipes get
    // DRAIN_AFTER_EXIT more before the loop gives up.
    if (!reaped) {
      const pid_t rc = ::waitpid(pid, &status, WNOHANG);
      if (rc == pid || (rc < 0 && errno != EINTR)) {
        reaped = true;
        drain_until = std::chrono::steady_clock::now() + DRAIN_AFTER_EXIT;
      }
    } else if (std::chrono::steady_clock::now() >= drain_until) {
      break;
    }
    pollfd p[2];
    int count = 0;
    // index_of maps a slot of p back to its pipe, because a closed pipe takes no slot: with only
    // standard error open, p[0] is standard error and index_of[0] is 1.
    int index_of[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      index_of[count] = i;
      p[count++] = pollfd{fds[i], POLLIN, 0};
    }
    const int rc = ::poll(p, static_cast<nfds_t>(count), 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    for (int k = 0; k < count; ++k) {
      if (p[k].revents == 0) continue;
      const int i = index_of[k];
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a read error closes that pipe; a hang-up also ends here, through its read
      // of 0.
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // Beyond MAX_TOOL_OUTPUT the bytes are read and dropped, so the child does not block
      // writing.
      const std::size_t room = MAX_TOOL_OUTPUT - sinks[i]->size();
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // When both pipes end before the child does, it is still unreaped and is waited for here with no
  // time limit.
  while (!reaped) {
    const pid_t rc = ::waitpid(pid, &status, 0);
    if (rc == pid) break;
    if (rc < 0 && errno != EINTR) {
      outcome.exit_text = "wait failed: " + os_error_text(errno);
      return;
    }
  }
  // exit_code is -1 when the tool did not exit normally, e.g. when a signal killed it.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.exit_text = exit_text_of(status);
}

}  // namespace

ToolOutcome run_tool_captured(const std::string& program, const std::vector<std::string>& args) {
  ToolOutcome outcome;
  if (program.empty()) {
    // An empty program is reported as ENOENT without starting anything, and started stays false.
    outcome.launch_error = os_error_text(ENOENT);
    return outcome;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    outcome.launch_error = os_error_text(errno);
    return outcome;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.launch_error = os_error_text(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return outcome;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  // Unlike start_tool, standard error is captured and the tool stays in the service's process
  // group.
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns its error number rather than setting errno, hence rc here.
    outcome.launch_error = os_error_text(rc);
    return outcome;
  }
  outcome.started = true;
  collect(pid, out_pipe[0], err_pipe[0], outcome);
  return outcome;
}

// run_tool_captured never ends what a tool leaves running, so its helpers outlive it either way.
ToolOutcome run_tool_captured_leaving_descendants(const std::string& program, const std::vector<std::string>& args) {
  return run_tool_captured(program, args);
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto tool = start_tool(program, args);
  // A tool that cannot start yields an empty string, the same result as a tool that printed
  // nothing.
  if (!tool) return {};
  return decode_tool_output(tool->take_output());
}

std::string decode_tool_output(std::string_view bytes) { return to_utf8_lossy(bytes); }

}  // namespace mero::platform
