// The service's stop control on Linux: SIGTERM (what systemd sends to stop the unit) and SIGINT.
// The handler writes one byte to a pipe that the service loop waits on, so a stop wakes the loop
// at once and stays visible to every later wait.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/stop_event.h"

namespace mero::service {
namespace {

int g_stop_write_fd = -1;

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stop_write_fd, &byte, 1);
  errno = saved;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

class SignalStopEvent final : public StopEvent {
 public:
  explicit SignalStopEvent(int read_fd) : read_fd_(read_fd) {}
  ~SignalStopEvent() override = default;  // the pipe lives as long as the process

  bool wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{read_fd_, POLLIN, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

 private:
  int read_fd_;
};

}  // namespace

Result<std::unique_ptr<StopEvent>> make_platform_stop_event() {
  if (g_stop_write_fd >= 0) return fail("the stop control is already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  g_stop_write_fd = fds[1];

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
    return fail(os_error_text(errno));
  }
  return std::unique_ptr<StopEvent>(std::make_unique<SignalStopEvent>(fds[0]));
}

}  // namespace mero::service
