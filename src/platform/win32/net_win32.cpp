// TCP over Winsock. Differences from the BSD calls that matter here: WSAStartup before the first
// socket; a second handle through WSADuplicateSocketW; SO_EXCLUSIVEADDRUSE on listeners (with
// SO_REUSEADDR a bind would share a busy port); accepted sockets set back to blocking (they
// inherit the listener's mode); time-outs in milliseconds.
#include <algorithm>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>
#include <mutex>

#include "platform/net.h"
#include "platform/win32/win32_support.h"

// Not in every MinGW-w64 header set; the value is Windows' own.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace mero::net {
namespace {

void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

IoKind kind_of(int err) {
  switch (err) {
    case WSAETIMEDOUT: return IoKind::TimedOut;
    case WSAEWOULDBLOCK: return IoKind::WouldBlock;
    case WSAEINTR: return IoKind::Interrupted;
    case WSAECONNREFUSED: return IoKind::ConnectionRefused;
    case WSAECONNRESET: return IoKind::ConnectionReset;
    case WSAECONNABORTED: return IoKind::ConnectionAborted;
    case WSAENOTCONN: return IoKind::NotConnected;
    case WSAESHUTDOWN: return IoKind::BrokenPipe;
    case WSAEADDRINUSE: return IoKind::AddrInUse;
    case WSAEACCES: return IoKind::AddrInUse;  // a port held with SO_EXCLUSIVEADDRUSE
    case WSAEADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case WSAEINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

IoError os_error(int err) { return io_error(kind_of(err), platform::win32::error_text(static_cast<unsigned long>(err))); }

IoError last_error() { return os_error(::WSAGetLastError()); }

SOCKET sock_of(long long handle) { return static_cast<SOCKET>(handle); }
long long handle_of(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<long long>(s); }

const sockaddr* sa(const SocketAddr& a) { return reinterpret_cast<const sockaddr*>(a.data()); }

SOCKET new_socket(int family) {
  ensure_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT: child processes (the tools) never hold the agent's connections.
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

IoResult<void> set_timeout(SOCKET s, int option, std::optional<std::chrono::milliseconds> timeout) {
  DWORD ms = 0;
  if (timeout) {
    if (timeout->count() <= 0) return fail(io_error(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
    ms = static_cast<DWORD>(std::min<long long>(timeout->count(), 0x7fffffff));
  }
  if (::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) return fail(last_error());
  return {};
}

// WSAPoll on one socket: 1 ready (or failed, which the next call then reports), 0 timed out,
// -1 failed. (Connecting uses select: WSAPoll did not report refused connections before
// Windows 10 2004.)
int wait_socket(SOCKET s, bool for_write, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = for_write ? POLLWRNORM : POLLRDNORM;
  const long long ms = std::clamp<long long>(timeout.count(), 0, 0x7fffffff);
  return ::WSAPoll(&p, 1, static_cast<INT>(ms));
}

}  // namespace

IoError io_error(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }

SocketAddr SocketAddr::ipv4(std::array<uint8_t, 4> octets, uint16_t port) {
  uint32_t host = (uint32_t(octets[0]) << 24) | (uint32_t(octets[1]) << 16) | (uint32_t(octets[2]) << 8) |
                  uint32_t(octets[3]);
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
  ensure_winsock();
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
    in6_addr copy = reinterpret_cast<const sockaddr_in6*>(data())->sin6_addr;
    ::inet_ntop(AF_INET6, &copy, buf, sizeof buf);
  } else {
    in_addr copy = reinterpret_cast<const sockaddr_in*>(data())->sin_addr;
    ::inet_ntop(AF_INET, &copy, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_ipv6()) return "[" + ip_string() + "]:" + std::to_string(port());
  return ip_string() + ":" + std::to_string(port());
}

IoResult<std::vector<SocketAddr>> resolve(const std::string& host, uint16_t port) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return fail(io_error(IoKind::Resolve, "failed to lookup address information: " +
                                              platform::win32::error_text(static_cast<unsigned long>(rc))));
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
  if (out.empty()) return fail(io_error(IoKind::Resolve, "could not resolve to any addresses"));
  return out;
}

IoResult<TcpStream> TcpStream::connect(const SocketAddr& address, std::optional<std::chrono::milliseconds> timeout) {
  const SOCKET s = new_socket(sa(address)->sa_family);
  if (s == INVALID_SOCKET) return fail(last_error());
  TcpStream stream(handle_of(s));
  if (!timeout) {
    if (::connect(s, sa(address), static_cast<int>(address.size())) != 0) return fail(last_error());
    return stream;
  }
  set_blocking(s, false);
  if (::connect(s, sa(address), static_cast<int>(address.size())) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(last_error());
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    const long long ms = std::max<long long>(0, timeout->count());
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc < 0) return fail(last_error());
    if (rc == 0) return fail(io_error(IoKind::TimedOut, "connection timed out"));
    int err = 0;
    int len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return fail(os_error(err));
    if (!FD_ISSET(s, &writable)) return fail(io_error(IoKind::Other, "connection failed"));
  }
  set_blocking(s, true);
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
  if (handle_ >= 0) ::closesocket(sock_of(handle_));
  handle_ = -1;
}

IoResult<std::size_t> TcpStream::read_some(std::span<uint8_t> buffer) {
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
  const int n = ::recv(sock_of(handle_), reinterpret_cast<char*>(buffer.data()), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int err = ::WSAGetLastError();
  if (err == WSAESHUTDOWN) return std::size_t{0};
  return fail(os_error(err));
}

IoResult<std::size_t> TcpStream::write_some(std::span<const uint8_t> bytes) {
  const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
  const int n = ::send(sock_of(handle_), reinterpret_cast<const char*>(bytes.data()), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return fail(last_error());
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
  BOOL v = on ? TRUE : FALSE;
  if (::setsockopt(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return fail(last_error());
  }
  return {};
}

IoResult<void> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(sock_of(handle_), SO_RCVTIMEO, timeout);
}

IoResult<void> TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(sock_of(handle_), SO_SNDTIMEO, timeout);
}

bool TcpStream::wait_readable(std::chrono::milliseconds timeout) { return wait_socket(sock_of(handle_), false, timeout) > 0; }

bool TcpStream::wait_writable(std::chrono::milliseconds timeout) { return wait_socket(sock_of(handle_), true, timeout) > 0; }

IoResult<std::size_t> TcpStream::write_now(std::span<const uint8_t> bytes) {
  // Winsock has no per-call "don't wait" flag, and making the socket non-blocking would make the
  // reads of the bridge's other thread on its duplicate handle fail at once. A blocking send to
  // a socket that polls writable does not wait: the stack takes a whole send of moderate size
  // into its buffer as soon as any room is left.
  const int rc = wait_socket(sock_of(handle_), true, std::chrono::milliseconds(0));
  if (rc < 0) return fail(last_error());
  if (rc == 0) return fail(io_error(IoKind::WouldBlock, "the stream takes nothing now"));
  const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 64 * 1024));
  const int n = ::send(sock_of(handle_), reinterpret_cast<const char*>(bytes.data()), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return fail(last_error());
}

IoResult<void> TcpStream::set_keepalive(const KeepAlive& settings) {
  const SOCKET s = sock_of(handle_);
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return fail(last_error());
  }
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(settings.idle).count());
  values.keepaliveinterval = static_cast<u_long>(std::chrono::milliseconds(settings.interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return fail(last_error());
  }
  // The number of probes can be set from Windows 10 1703 on; before, the system's 10 stay.
  const DWORD probes = static_cast<DWORD>(settings.probes);
  (void)::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
  return {};
}

void TcpStream::shutdown(Shutdown how) {
  if (handle_ < 0) return;
  const int h = how == Shutdown::Read ? SD_RECEIVE : how == Shutdown::Write ? SD_SEND : SD_BOTH;
  ::shutdown(sock_of(handle_), h);
}

IoResult<TcpStream> TcpStream::try_clone() const {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(sock_of(handle_), ::GetCurrentProcessId(), &info) == 0) {
    const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) return TcpStream(handle_of(s));
  }
  // Some layered providers refuse duplication into the same process; a duplicated handle is the
  // same socket.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(sock_of(handle_)), ::GetCurrentProcess(), &copy,
                         0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(io_error(IoKind::Other, platform::win32::last_error_text()));
  }
  return TcpStream(handle_of(reinterpret_cast<SOCKET>(copy)));
}

IoResult<SocketAddr> TcpStream::local_addr() const {
  SocketAddr a;
  int len = 128;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(a.data()), &len) != 0) return fail(last_error());
  a.set_size(static_cast<uint32_t>(len));
  return a;
}

IoResult<SocketAddr> TcpStream::peer_addr() const {
  SocketAddr a;
  int len = 128;
  if (::getpeername(sock_of(handle_), reinterpret_cast<sockaddr*>(a.data()), &len) != 0) return fail(last_error());
  a.set_size(static_cast<uint32_t>(len));
  return a;
}

IoResult<TcpListener> TcpListener::bind(const SocketAddr& address) {
  const SOCKET s = new_socket(sa(address)->sa_family);
  if (s == INVALID_SOCKET) return fail(last_error());
  TcpListener listener(handle_of(s));
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, sa(address), static_cast<int>(address.size())) != 0) return fail(last_error());
  if (::listen(s, 128) != 0) return fail(last_error());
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
  if (handle_ >= 0) ::closesocket(sock_of(handle_));
  handle_ = -1;
}

IoResult<TcpStream> TcpListener::accept() {
  const SOCKET s = ::accept(sock_of(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(last_error());
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  set_blocking(s, true);
  return TcpStream::from_native(handle_of(s));
}

IoResult<TcpStream> TcpListener::accept_for(std::chrono::milliseconds timeout) {
  const int rc = wait_socket(sock_of(handle_), false, timeout);
  if (rc < 0) return fail(last_error());
  if (rc == 0) return fail(io_error(IoKind::WouldBlock, "no connection yet"));
  return accept();
}

IoResult<SocketAddr> TcpListener::local_addr() const {
  SocketAddr a;
  int len = 128;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(a.data()), &len) != 0) return fail(last_error());
  a.set_size(static_cast<uint32_t>(len));
  return a;
}

IoResult<std::pair<TcpStream, TcpStream>> stream_pair() {
  // Windows has no socketpair: a loopback listener on a free port, one connect, one accept.
  auto listener = TcpListener::bind(SocketAddr::ipv4({127, 0, 0, 1}, 0));
  if (!listener) return fail(listener.error());
  auto address = listener->local_addr();
  if (!address) return fail(address.error());
  auto client = TcpStream::connect(*address);
  if (!client) return fail(client.error());
  auto server = listener->accept();
  if (!server) return fail(server.error());
  return std::pair<TcpStream, TcpStream>(std::move(*client), std::move(*server));
}

}  // namespace mero::net
