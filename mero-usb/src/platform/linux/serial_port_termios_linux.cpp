#include "mero_usb/platform/linux/serial_port_termios_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace mero::usb {
namespace {

SerialError os_error(int err) {
  return SerialError{false, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

SerialError timed_out() { return SerialError{true, "Operation timed out"}; }

// How often a flush looks at the output queue.
constexpr useconds_t FLUSH_STEP_US = 2000;

// The open descriptor, shared by every handle of one port; closed with the last of them.
class PortFd {
 public:
  explicit PortFd(int fd) : fd_(fd) {}
  ~PortFd() {
    (void)::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  PortFd(const PortFd&) = delete;
  PortFd& operator=(const PortFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<speed_t> standard_speed(uint32_t baud) {
  static constexpr std::pair<uint32_t, speed_t> table[] = {
      {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& [b, s] : table) {
    if (b == baud) return s;
  }
  return std::nullopt;
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__))
// The kernel's termios2 (asm-generic layout), for speeds outside the B-constant table. Its header
// cannot be included beside <termios.h>, so the layout is written out here.
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr tcflag_t KERNEL_CBAUD = 0010017;
constexpr tcflag_t KERNEL_BOTHER = 0010000;

SerialResult<void> set_custom_speed(int fd, uint32_t baud) {
  KernelTermios2 t{};
  if (::ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &t) != 0) return fail(os_error(errno));
  t.c_cflag = (t.c_cflag & ~KERNEL_CBAUD) | KERNEL_BOTHER;
  t.c_cflag &= ~(KERNEL_CBAUD << 16);  // the input speed follows the output speed field
  t.c_cflag |= KERNEL_BOTHER << 16;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (::ioctl(fd, _IOW('T', 0x2B, KernelTermios2), &t) != 0) return fail(os_error(errno));
  return {};
}
#else
SerialResult<void> set_custom_speed(int, uint32_t baud) {
  return fail(SerialError{false, "unsupported baud rate " + std::to_string(baud)});
}
#endif

// Waits until the descriptor is ready for events; false when the time ran out.
SerialResult<bool> wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) {
      if ((p.revents & POLLNVAL) != 0) return fail(os_error(EBADF));
      return true;
    }
    if (rc == 0) return false;
    if (errno != EINTR) return fail(os_error(errno));
  }
}

class TermiosPort final : public SerialPort {
 public:
  TermiosPort(std::shared_ptr<PortFd> fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}

  SerialResult<std::size_t> read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    auto ready = wait_ready(fd_->get(), POLLIN, timeout_);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(timed_out());
    while (true) {
      const ssize_t n = ::read(fd_->get(), buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail(SerialError{false, "end of file"});  // the line hung up
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(timed_out());
      return fail(os_error(errno));
    }
  }

  SerialResult<void> write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_->get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
      // The output buffer is full: wait for room, at most the time-out.
      auto ready = wait_ready(fd_->get(), POLLOUT, timeout_);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(timed_out());
    }
    return {};
  }

  // tcdrain would wait without limit (minutes for a few KiB at 300 baud, for ever on a device
  // that stopped taking data), and nothing can cut it short: the output queue is watched instead,
  // for at most the port's time-out.
  SerialResult<void> flush() override {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (true) {
      int queued = 0;
      if (::ioctl(fd_->get(), TIOCOUTQ, &queued) != 0) return fail(os_error(errno));
      if (queued <= 0) return {};
      if (std::chrono::steady_clock::now() >= deadline) return fail(timed_out());
      ::usleep(FLUSH_STEP_US);
    }
  }

  SerialResult<std::unique_ptr<SerialPort>> try_clone() override {
    return std::unique_ptr<SerialPort>(std::make_unique<TermiosPort>(fd_, timeout_));
  }

 private:
  std::shared_ptr<PortFd> fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

SerialResult<std::unique_ptr<SerialPort>> open_termios_port(const std::string& name, const SerialSettings& settings) {
  if (settings.baud == 0) return fail(SerialError{false, "invalid baud rate 0"});
  const int raw_fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (raw_fd < 0) return fail(os_error(errno));
  if (::isatty(raw_fd) == 0) {
    const int err = errno;
    ::close(raw_fd);
    if (err == ENOTTY || err == EINVAL) return fail(SerialError{false, "not a serial port"});
    return fail(os_error(err));
  }
  // Another program that holds the port exclusively makes this fail with EBUSY.
  if (::ioctl(raw_fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::close(raw_fd);
    return fail(os_error(err));
  }
  auto fd = std::make_shared<PortFd>(raw_fd);

  termios t{};
  if (::tcgetattr(raw_fd, &t) != 0) return fail(os_error(errno));
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t.c_cc[VMIN] = 0;  // reads never block: poll gives the time-out
  t.c_cc[VTIME] = 0;
  const auto standard = standard_speed(settings.baud);
  if (standard) {
    ::cfsetispeed(&t, *standard);
    ::cfsetospeed(&t, *standard);
  }
  if (::tcsetattr(raw_fd, TCSANOW, &t) != 0) return fail(os_error(errno));
  if (!standard) {
    if (auto r = set_custom_speed(raw_fd, settings.baud); !r) return fail(r.error());
  }
  const auto timeout = std::max(settings.timeout, std::chrono::milliseconds(1));
  return std::unique_ptr<SerialPort>(std::make_unique<TermiosPort>(std::move(fd), timeout));
}

}  // namespace mero::usb
