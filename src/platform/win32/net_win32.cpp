// The socket layer's Winsock part (see platform/socket_shim.h). Differences from the BSD calls
// that matter here: WSAStartup before the first socket; a second handle through
// WSADuplicateSocketW; accepted sockets set back to blocking (they inherit the listener's mode);
// time-outs in milliseconds; keep-alive times through SIO_KEEPALIVE_VALS; no socketpair.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/net.h"
#include "platform/socket_shim.h"
#include "platform/win32/win32_support.h"

// Not in every MinGW-w64 header set; the value is Windows' own.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace mero::net {
namespace sys {
namespace {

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

constexpr long long kMaxWaitMs = 0x7fffffff;

}  // namespace

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Socket open_stream(int family) {
  start();
  // WSA_FLAG_NO_HANDLE_INHERIT: child processes (the tools) never hold the agent's connections.
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void close(Socket s) { ::closesocket(s); }

int last_error_code() { return ::WSAGetLastError(); }

IoError error_of(int code) {
  return io_error(kind_of(code), platform::win32::error_text(static_cast<unsigned long>(code)));
}

// Winsock calls are not interrupted by signals; a WSAEINTR (a cancelled blocking call) is final.
bool interrupted(int) { return false; }
bool connect_in_progress(int code) { return code == WSAEWOULDBLOCK; }
bool would_block(int code) { return code == WSAEWOULDBLOCK; }
bool shut_down(int code) { return code == WSAESHUTDOWN; }

std::string resolver_error_text(int code) { return platform::win32::error_text(static_cast<unsigned long>(code)); }

bool set_blocking(Socket s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

bool set_timeout(Socket s, int option, std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(std::min<long long>(timeout.count(), kMaxWaitMs));
  return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

bool set_keepalive(Socket s, const KeepAlive& settings) {
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0) return false;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(std::chrono::milliseconds(settings.idle).count());
  values.keepaliveinterval = static_cast<u_long>(std::chrono::milliseconds(settings.interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return false;
  }
  // The number of probes can be set from Windows 10 1703 on; before, the system's 10 stay.
  const DWORD probes = static_cast<DWORD>(settings.probes);
  (void)::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
  return true;
}

Wait wait(Socket s, bool for_write, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = for_write ? POLLWRNORM : POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(timeout.count(), 0, kMaxWaitMs)));
  return rc > 0 ? Wait::Ready : rc == 0 ? Wait::TimedOut : Wait::Error;
}

// By select, not WSAPoll: WSAPoll did not report refused connections before Windows 10 2004.
Wait wait_connected(Socket s, std::chrono::milliseconds timeout) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  const long long ms = std::max<long long>(0, timeout.count());
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int rc = ::select(0, nullptr, &writable, &failed, &tv);
  if (rc < 0) return Wait::Error;
  if (rc == 0) return Wait::TimedOut;
  return FD_ISSET(s, &writable) ? Wait::Ready : Wait::Failed;
}

long long send_now(Socket s, std::span<const uint8_t> bytes) {
  // Winsock has no per-call "don't wait" flag, and making the socket non-blocking would make the
  // reads of the bridge's other thread on its duplicate handle fail at once. A blocking send to
  // a socket that polls writable does not wait: the stack takes a whole send of moderate size
  // into its buffer as soon as any room is left.
  const Wait room = wait(s, true, std::chrono::milliseconds(0));
  if (room == Wait::Error) return -1;
  if (room == Wait::TimedOut) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), 64 * 1024));
  return ::send(s, reinterpret_cast<const char*>(bytes.data()), want, 0);
}

Socket accept(Socket listener) {
  const SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return s;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  set_blocking(s, true);
  return s;
}

IoResult<Socket> duplicate(Socket s) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) == 0) {
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy != INVALID_SOCKET) return copy;
  }
  // Some layered providers refuse duplication into the same process; a duplicated handle is the
  // same socket.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(s), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return fail(io_error(IoKind::Other, platform::win32::last_error_text()));
  }
  return reinterpret_cast<SOCKET>(copy);
}

}  // namespace sys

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
