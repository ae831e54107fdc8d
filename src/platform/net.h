// TCP sockets and addresses: the part of the network stack every module uses. Errors are values
// that carry a kind (so callers can tell a time-out from a reset) and the system's text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace mero::net {

enum class IoKind {
  TimedOut,
  WouldBlock,
  Interrupted,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  AddrInUse,
  AddrNotAvailable,
  UnexpectedEof,
  InvalidData,
  InvalidInput,
  Resolve,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
};

template <class T>
using IoResult = Result<T, IoError>;

IoError io_error(IoKind kind, std::string message);

// TCP keep-alive: the first probe after `idle` without traffic, then one every `interval`; the
// connection fails once `probes` of them in a row went unanswered.
struct KeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
};

// An IPv4 or IPv6 socket address.
class SocketAddr {
 public:
  SocketAddr() = default;
  static SocketAddr ipv4(std::array<uint8_t, 4> octets, uint16_t port);
  static SocketAddr ipv4(uint32_t host_order_address, uint16_t port);
  // Numeric literals only, no name lookup: "10.0.0.5" or "::1" / "fe80::1" (no brackets).
  static std::optional<SocketAddr> parse_ip(std::string_view ip, uint16_t port);

  bool is_ipv6() const;
  uint16_t port() const;
  std::string ip_string() const;  // "10.0.0.5", "::1"
  std::string to_string() const;  // "10.0.0.5:80", "[::1]:80"

  // Raw storage for the platform layer.
  const uint8_t* data() const { return storage_.data(); }
  uint8_t* data() { return storage_.data(); }
  uint32_t size() const { return length_; }
  void set_size(uint32_t length) { length_ = length; }

 private:
  alignas(8) std::array<uint8_t, 128> storage_{};
  uint32_t length_ = 0;
};

// The system resolver: every address for host and port, in the order it gives them.
IoResult<std::vector<SocketAddr>> resolve(const std::string& host, uint16_t port);

class TcpStream {
 public:
  TcpStream() = default;
  // A blocking connect; with a time-out, gives TimedOut when the time runs out.
  static IoResult<TcpStream> connect(const SocketAddr& address,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same with a time-out that a stop request cuts short: the attempt then ends at once (within
  // a few ms) with Interrupted.
  static IoResult<TcpStream> connect(const SocketAddr& address, std::chrono::milliseconds timeout,
                                     std::stop_token stop);
  // Resolves host and port and tries each address in order; the first that accepts wins, else
  // the last attempt's error (or the resolver's).
  static IoResult<TcpStream> connect_host(const std::string& host, uint16_t port);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const { return handle_ >= 0; }
  void close();

  // 0 bytes means the peer ended the stream.
  IoResult<std::size_t> read_some(std::span<uint8_t> buffer);
  // read_some, waiting at most `wait` for data: TimedOut when none came, and the stream stays
  // usable. Where an expired receive time-out leaves the socket as it was (POSIX), the receive
  // itself waits, under a receive time-out this handle keeps on the socket for the purpose: one
  // system call per read. Winsock leaves a socket whose receive time-out expired undefined, so
  // there it waits for readiness, then reads. A read time-out set through another handle of the
  // same connection (a clone) is not seen here; read through one handle.
  IoResult<std::size_t> read_within(std::span<uint8_t> buffer, std::chrono::milliseconds wait);
  IoResult<std::size_t> write_some(std::span<const uint8_t> bytes);
  // Loops until every byte is taken; a write that takes 0 bytes fails.
  IoResult<void> write_all(std::span<const uint8_t> bytes);
  IoResult<void> write_all(std::string_view text);

  IoResult<void> set_nodelay(bool on);
  IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  IoResult<void> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
  // Waits until data (or the end) can be read; false when the time ran out.
  bool wait_readable(std::chrono::milliseconds timeout);
  // Waits until the stream can take more bytes (or has failed); false when the time ran out.
  bool wait_writable(std::chrono::milliseconds timeout);
  // Writes what the stream takes now without waiting for room: WouldBlock when it takes nothing.
  // With wait_writable this writes without a send time-out, whose expiry leaves a Winsock
  // socket in an undefined state.
  IoResult<std::size_t> write_now(std::span<const uint8_t> bytes);
  IoResult<void> set_keepalive(const KeepAlive& settings);

  enum class Shutdown { Read, Write, Both };
  void shutdown(Shutdown how);

  // A second handle to the same connection.
  IoResult<TcpStream> try_clone() const;

  IoResult<SocketAddr> local_addr() const;
  IoResult<SocketAddr> peer_addr() const;

  // For the platform layer and tests that need the raw descriptor.
  long long native_handle() const { return handle_; }
  static TcpStream from_native(long long handle) { return TcpStream(handle); }

 private:
  explicit TcpStream(long long handle) : handle_(handle) {}
  long long handle_ = -1;
  // The receive time-out last set through this handle in milliseconds (0: none), -1 when not known.
  long long receive_timeout_ms_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  static IoResult<TcpListener> bind(const SocketAddr& address);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  IoResult<TcpStream> accept();
  // Waits up to timeout for a connection; WouldBlock when none came.
  IoResult<TcpStream> accept_for(std::chrono::milliseconds timeout);
  IoResult<SocketAddr> local_addr() const;
  void close();

 private:
  explicit TcpListener(long long handle) : handle_(handle) {}
  long long handle_ = -1;
};

// A connected pair of stream sockets, for tests and in-process plumbing.
IoResult<std::pair<TcpStream, TcpStream>> stream_pair();

}  // namespace mero::net
