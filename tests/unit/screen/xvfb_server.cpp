/*
 * Starts an Xvfb child that picks its own display and reports it through a pipe, then owns that
 * child. start spawns it and waits for the display number; kill or the destructor later sends
 * SIGTERM and reaps it, and run prefixes shell commands with DISPLAY.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// Passed to posix_spawnp so Xvfb inherits this process's environment.
extern char** environ;

namespace mero::test {

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& geometry, const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // The write end must survive exec in the child only.
  const int child_fd = dup(fds[1]);
  // Once the duplicate is also closed after spawning, the child is the only writer, so read sees
  // end of file if Xvfb exits early.
  close(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0", geometry,
                                   "-noreset", "-nolisten", "tcp"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(child_fd);
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }

  // Xvfb writes the display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Each poll waits up to 15 seconds; the loop stops at the first newline, a timeout, an error or
  // end of file.
  while (number.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Without a whole line the child is killed and reaped before failing.
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  number.resize(number.find('\n'));
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() { kill(); }

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  // Reset so a destructor after an explicit kill sends no second signal.
  pid_ = -1;
}

int XvfbServer::run(const std::string& command) const {
  const std::string line = "DISPLAY=" + display_ + " " + command;
  // Returns the raw status from std::system.
  return std::system(line.c_str());
}

}  // namespace mero::test
