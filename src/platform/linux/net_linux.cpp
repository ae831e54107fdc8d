// The socket layer's Linux part (see platform/socket_shim.h): errno codes and their texts, poll,
// O_NONBLOCK, keep-alive options, descriptors made close-on-exec, and a socketpair for stream
// pairs.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/socket_shim.h"

namespace mero::net {
namespace sys {
namespace {

IoKind kind_of(int err) {
  switch (err) {
    case ETIMEDOUT: return IoKind::TimedOut;
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EPIPE: return IoKind::BrokenPipe;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

}  // namespace

void start() {}

Socket open_stream(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void close(Socket s) { ::close(s); }

int last_error_code() { return errno; }

IoError error_of(int code) {
  return io_error(kind_of(code), std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

bool interrupted(int code) { return code == EINTR; }
bool connect_in_progress(int code) { return code == EINPROGRESS; }
bool would_block(int code) { return code == EWOULDBLOCK; }
bool shut_down(int code) { return code == ESHUTDOWN; }

std::string resolver_error_text(int code) { return ::gai_strerror(code); }

bool set_blocking(Socket s, bool blocking) {
  const int flags = ::fcntl(s, F_GETFL);
  return ::fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool set_timeout(Socket s, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool set_keepalive(Socket s, const KeepAlive& settings) {
  const int on = 1;
  const int idle = static_cast<int>(settings.idle.count());
  const int interval = static_cast<int>(settings.interval.count());
  const int probes = settings.probes;
  return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

Wait wait(Socket s, bool for_write, std::chrono::milliseconds timeout) {
  pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
  } while (rc < 0 && errno == EINTR);
  return rc > 0 ? Wait::Ready : rc == 0 ? Wait::TimedOut : Wait::Error;
}

Wait wait_connected(Socket s, std::chrono::milliseconds timeout) {
  pollfd p{s, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wait::Error;
    return rc == 0 ? Wait::TimedOut : Wait::Ready;
  }
}

long long send_now(Socket s, std::span<const uint8_t> bytes) {
  return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Socket accept(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

IoResult<Socket> duplicate(Socket s) {
  const int copy = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(last_error());
  return copy;
}

}  // namespace sys

IoResult<std::pair<TcpStream, TcpStream>> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(sys::last_error());
  return std::pair<TcpStream, TcpStream>(TcpStream::from_native(fds[0]), TcpStream::from_native(fds[1]));
}

}  // namespace mero::net
