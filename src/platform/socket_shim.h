// What the socket layer needs from each system beyond the BSD calls both share: the socket
// library's start-up, error codes and their texts, waits for readiness, blocking mode, keep-alive,
// duplicate handles and accepted sockets. The system's headers, its socket type and a few
// constants come from socket_system.h in the system's own folder; the functions are defined in
// net_<system>.cpp. Internal to the socket layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/net.h"
#ifdef _WIN32
#include "platform/win32/socket_system.h"
#else
#include "platform/linux/socket_system.h"
#endif

namespace mero::net::sys {

// TcpStream and TcpListener keep a socket as a number, -1 for none.
inline Socket socket_of(long long handle) { return static_cast<Socket>(handle); }
inline long long handle_of(Socket s) { return s == kNoSocket ? -1 : static_cast<long long>(s); }

// Starts the system's socket library once, before the first call that needs it (Winsock).
void start();

// A new TCP socket that child processes never inherit; kNoSocket when none could be made.
Socket open_stream(int family);
void close(Socket s);

// The code of the socket call that failed just now.
int last_error_code();
// The error for a code: its kind and "<the system's text> (os error <code>)".
IoError error_of(int code);
inline IoError last_error() { return error_of(last_error_code()); }
// The call was interrupted by a signal and is to be made again.
bool interrupted(int code);
// A non-blocking connect that is still under way.
bool connect_in_progress(int code);
// A non-blocking send that the socket took nothing of.
bool would_block(int code);
// A read from a socket shut down for reading (which the layer reports as the stream's end).
bool shut_down(int code);
// The resolver's text for a getaddrinfo failure.
std::string resolver_error_text(int code);

bool set_blocking(Socket s, bool blocking);
// SO_RCVTIMEO or SO_SNDTIMEO; 0 means no limit. False on failure (last_error_code tells why).
bool set_timeout(Socket s, int option, std::chrono::milliseconds timeout);
bool set_keepalive(Socket s, const KeepAlive& settings);

enum class Wait {
  Ready,     // ready, or failed (which the next call on the socket reports)
  Failed,    // a connect ended in the failure set only (Winsock's select)
  TimedOut,
  Error,     // the wait itself failed; last_error_code tells why
};
// Waits until the socket can be read (or has ended) or can take more bytes.
Wait wait(Socket s, bool for_write, std::chrono::milliseconds timeout);
// Waits until a non-blocking connect has ended; SO_ERROR then tells how.
Wait wait_connected(Socket s, std::chrono::milliseconds timeout);

// Sends what the socket takes now without waiting for room: the count, or -1 with
// last_error_code (would_block when it takes nothing now).
long long send_now(Socket s, std::span<const uint8_t> bytes);
// A connection from the listener's queue, blocking and never inherited by child processes;
// kNoSocket on failure.
Socket accept(Socket listener);
// A second handle to the same connection.
IoResult<Socket> duplicate(Socket s);

// The address of one end of a socket (the same calls on every system).
enum class End { Local, Peer };
inline IoResult<SocketAddr> address_of(Socket s, End end) {
  SocketAddr a;
  socklen_t len = 128;
  auto* out = reinterpret_cast<sockaddr*>(a.data());
  if ((end == End::Peer ? ::getpeername(s, out, &len) : ::getsockname(s, out, &len)) != 0) return fail(last_error());
  a.set_size(static_cast<uint32_t>(len));
  return a;
}

}  // namespace mero::net::sys
