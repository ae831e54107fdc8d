#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace mero::net {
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

IoError os_error(int err) {
  return io_error(kind_of(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

IoError last_error() { return os_error(errno); }

int fd_of(long long handle) { return static_cast<int>(handle); }

const sockaddr* sa(const SocketAddr& a) { return reinterpret_cast<const sockaddr*>(a.data()); }

IoResult<void> set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    if (timeout->count() <= 0) return fail(io_error(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(last_error());
  return {};
}

// poll() on one descriptor: true when ready (or failed, which the next call then reports).
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

IoError io_error(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }

SocketAddr SocketAddr::ipv4(std::array<uint8_t, 4> octets, uint16_t port) {
  uint32_t host = (uint32_t(octets[0]) << 24) | (uint32_t(octets[1]) << 16) |
                  (uint32_t(octets[2]) << 8) | uint32_t(octets[3]);
  return ipv4(host, port);
}

SocketAddr SocketAddr::ipv4(uint32_t host_order_address, uint16_t port) {
  SocketAddr a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(host_order_address);
  std::memcpy(a.data(), &in, sizeof in);
  a.set_size(sizeof in);
  return a;
}

std::optional<SocketAddr> SocketAddr::parse_ip(std::string_view ip, uint16_t port) {
  const std::string text(ip);
  SocketAddr a;
  sockaddr_in in{};
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(a.data(), &in, sizeof in);
    a.set_size(sizeof in);
    return a;
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(a.data(), &in6, sizeof in6);
    a.set_size(sizeof in6);
    return a;
  }
  return std::nullopt;
}

bool SocketAddr::is_ipv6() const { return sa(*this)->sa_family == AF_INET6; }

uint16_t SocketAddr::port() const {
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(data())->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(data())->sin_port);
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(data())->sin6_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(data())->sin_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_ipv6()) return "[" + ip_string() + "]:" + std::to_string(port());
  return ip_string() + ":" + std::to_string(port());
}

IoResult<std::vector<SocketAddr>> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return fail(io_error(IoKind::Resolve, std::string("failed to lookup address information: ") +
                                              ::gai_strerror(rc)));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_addrlen > 128) continue;
    SocketAddr a;
    std::memcpy(a.data(), p->ai_addr, p->ai_addrlen);
    a.set_size(static_cast<uint32_t>(p->ai_addrlen));
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) {
    return fail(io_error(IoKind::Resolve, "could not resolve to any addresses"));
  }
  return out;
}

IoResult<TcpStream> TcpStream::connect(const SocketAddr& address,
                                       std::optional<std::chrono::milliseconds> timeout) {
  const int fd = ::socket(sa(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  TcpStream stream(fd);
  if (!timeout) {
    int rc;
    do {
      rc = ::connect(fd, sa(address), address.size());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(last_error());
    return stream;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, sa(address), address.size()) != 0) {
    if (errno != EINPROGRESS) return fail(last_error());
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(io_error(IoKind::TimedOut, "connection timed out"));
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(last_error());
      if (rc == 0) return fail(io_error(IoKind::TimedOut, "connection timed out"));
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(os_error(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return stream;
}

IoResult<TcpStream> TcpStream::connect_host(const std::string& host, uint16_t port) {
  auto addresses = resolve(host, port);
  if (!addresses) return fail(addresses.error());
  IoError last = io_error(IoKind::InvalidInput, "could not resolve to any addresses");
  for (const auto& a : *addresses) {
    auto s = connect(a);
    if (s) return s;
    last = s.error();
  }
  return fail(last);
}

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (handle_ >= 0) ::close(fd_of(handle_));
  handle_ = -1;
}

IoResult<std::size_t> TcpStream::read_some(std::span<uint8_t> buffer) {
  while (true) {
    const ssize_t n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) return std::size_t{0};
    return fail(last_error());
  }
}

IoResult<std::size_t> TcpStream::write_some(std::span<const uint8_t> bytes) {
  while (true) {
    const ssize_t n = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(last_error());
  }
}

IoResult<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(bytes);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(io_error(IoKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> TcpStream::write_all(std::string_view text) {
  return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

IoResult<void> TcpStream::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return fail(last_error());
  return {};
}

IoResult<void> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd_of(handle_), SO_RCVTIMEO, timeout);
}

IoResult<void> TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd_of(handle_), SO_SNDTIMEO, timeout);
}

bool TcpStream::wait_readable(std::chrono::milliseconds timeout) { return wait_ready(fd_of(handle_), POLLIN, timeout); }

bool TcpStream::wait_writable(std::chrono::milliseconds timeout) { return wait_ready(fd_of(handle_), POLLOUT, timeout); }

IoResult<std::size_t> TcpStream::write_now(std::span<const uint8_t> bytes) {
  while (true) {
    const ssize_t n = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(io_error(IoKind::WouldBlock, "the stream takes nothing now"));
    return fail(last_error());
  }
}

IoResult<void> TcpStream::set_keepalive(const KeepAlive& settings) {
  const int fd = fd_of(handle_);
  const int on = 1;
  const int idle = static_cast<int>(settings.idle.count());
  const int interval = static_cast<int>(settings.interval.count());
  const int probes = settings.probes;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return fail(last_error());
  }
  return {};
}

void TcpStream::shutdown(Shutdown how) {
  if (handle_ < 0) return;
  const int h = how == Shutdown::Read ? SHUT_RD : how == Shutdown::Write ? SHUT_WR : SHUT_RDWR;
  ::shutdown(fd_of(handle_), h);
}

IoResult<TcpStream> TcpStream::try_clone() const {
  const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  return TcpStream(fd);
}

IoResult<SocketAddr> TcpStream::local_addr() const {
  SocketAddr a;
  socklen_t len = 128;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(a.data()), &len) != 0) return fail(last_error());
  a.set_size(len);
  return a;
}

IoResult<SocketAddr> TcpStream::peer_addr() const {
  SocketAddr a;
  socklen_t len = 128;
  if (::getpeername(fd_of(handle_), reinterpret_cast<sockaddr*>(a.data()), &len) != 0) return fail(last_error());
  a.set_size(len);
  return a;
}

IoResult<TcpListener> TcpListener::bind(const SocketAddr& address) {
  const int fd = ::socket(sa(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_error());
  TcpListener listener(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, sa(address), address.size()) != 0) return fail(last_error());
  if (::listen(fd, 128) != 0) return fail(last_error());
  return listener;
}

TcpListener::TcpListener(TcpListener&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (handle_ >= 0) ::close(fd_of(handle_));
  handle_ = -1;
}

IoResult<TcpStream> TcpListener::accept() {
  while (true) {
    const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream::from_native(fd);
    if (errno == EINTR) continue;
    return fail(last_error());
  }
}

IoResult<TcpStream> TcpListener::accept_for(std::chrono::milliseconds timeout) {
  pollfd p{fd_of(handle_), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(last_error());
  if (rc == 0) return fail(io_error(IoKind::WouldBlock, "no connection yet"));
  return accept();
}

IoResult<SocketAddr> TcpListener::local_addr() const {
  SocketAddr a;
  socklen_t len = 128;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(a.data()), &len) != 0) return fail(last_error());
  a.set_size(len);
  return a;
}

IoResult<std::pair<TcpStream, TcpStream>> stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(last_error());
  return std::pair<TcpStream, TcpStream>(TcpStream::from_native(fds[0]), TcpStream::from_native(fds[1]));
}

}  // namespace mero::net
