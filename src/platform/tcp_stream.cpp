// TCP streams: connecting (with a time-out by a non-blocking connect), reads, whole writes,
// writes that never wait, waits for readiness and socket options.
#include <algorithm>
#include <stop_token>

#include "platform/net.h"
#include "platform/socket_shim.h"

namespace mero::net {
namespace {

using sys::last_error;

const sockaddr* sa(const SocketAddr& a) { return reinterpret_cast<const sockaddr*>(a.data()); }

// One call moves at most this much, so the count fits the int that Winsock takes and gives.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Example: a 3 GiB buffer gives 1 << 30 bytes for this call, so callers of read_some and
// write_some must loop for the rest.
int transfer_size(std::size_t size) { return static_cast<int>(std::min(size, kMaxTransfer)); }

// The longest a connect that a stop may cut short waits without looking at the stop.
constexpr std::chrono::milliseconds kConnectStopSlice{5};

// An explicit timeout of zero or less is refused, since the socket layer takes 0 as "no timeout".
// A nullopt is passed down as 0 and so clears any timeout.
IoResult<void> set_timeout(sys::Socket s, int option, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout && timeout->count() <= 0) {
    return fail(io_error(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
  }
  if (!sys::set_timeout(s, option, timeout.value_or(std::chrono::milliseconds(0)))) return fail(last_error());
  return {};
}

}  // namespace

IoError io_error(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }

// With a timeout, this hands over to the stoppable overload with an empty stop_token, which cannot
// be stopped and so waits in a single slice. Without one, it does a blocking connect that is
// retried when a signal interrupts it.
IoResult<TcpStream> TcpStream::connect(const SocketAddr& address, std::optional<std::chrono::milliseconds> timeout) {
  if (timeout) return connect(address, *timeout, std::stop_token());
  const sys::Socket s = sys::open_stream(sa(address)->sa_family);
  if (s == sys::kNoSocket) return fail(last_error());
  // The stream owns the socket from here on, so each failed return below closes it.
  TcpStream stream(sys::handle_of(s));
  const auto length = static_cast<socklen_t>(address.size());
  int rc;
  do {
    rc = ::connect(s, sa(address), length);
  } while (rc != 0 && sys::interrupted(sys::last_error_code()));
  if (rc != 0) return fail(last_error());
  return stream;
}

IoResult<TcpStream> TcpStream::connect(const SocketAddr& address, std::chrono::milliseconds timeout,
                                       std::stop_token stop) {
  const sys::Socket s = sys::open_stream(sa(address)->sa_family);
  if (s == sys::kNoSocket) return fail(last_error());
  TcpStream stream(sys::handle_of(s));
  const auto stopped = [] { return fail(io_error(IoKind::Interrupted, "the connect was cut short by a stop")); };
  // The stop is checked before anything blocks, so an already requested stop never starts a
  // connect.
  if (stop.stop_requested()) return stopped();
  // In non-blocking mode connect returns at once with "in progress", and the wait below bounds how
  // long it takes.
  sys::set_blocking(s, false);
  if (::connect(s, sa(address), static_cast<socklen_t>(address.size())) != 0) {
    const int err = sys::last_error_code();
    if (!sys::connect_in_progress(err)) return fail(sys::error_of(err));
    // A stop shuts the half-open socket down, which ends the wait at once where the system wakes
    // a wait on it for that (Linux); elsewhere the wait goes in short slices. Declared after the
    // stream, the callback is gone before the socket is closed.
    const bool stoppable = stop.stop_possible();
    const std::stop_callback shut(stop, [s] { ::shutdown(s, sys::kShutdownBoth); });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    sys::Wait waited;
    while (true) {
      // Example: a 12 ms timeout with a stoppable token waits in slices of 5, 5 and 2 ms. On the
      // last slice, slice equals left, so a time-out there ends the loop. Without a possible stop
      // there is one slice of the whole time left.
      const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   deadline - std::chrono::steady_clock::now()));
      const auto slice = stoppable ? std::min(left, kConnectStopSlice) : left;
      waited = sys::wait_connected(s, slice);
      // The stop is looked at after every slice, before the wait's result. So a stop wins even
      // when the connect has just finished.
      if (stop.stop_requested()) return stopped();
      if (waited != sys::Wait::TimedOut || slice == left) break;
    }
    if (waited == sys::Wait::Error) return fail(last_error());
    if (waited == sys::Wait::TimedOut) return fail(io_error(IoKind::TimedOut, "connection timed out"));
    // The end of the wait alone does not tell success from failure. SO_ERROR holds the connect's
    // own result, and a non-zero value is returned as that error.
    int pending = 0;
    socklen_t len = sizeof pending;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len);
    if (pending != 0) return fail(sys::error_of(pending));
    // A wait that reports failure with no pending error is still a failed connect.
    if (waited == sys::Wait::Failed) return fail(io_error(IoKind::Other, "connection failed"));
  }
  // Blocking mode is restored, so later reads and writes on the stream block as usual.
  sys::set_blocking(s, true);
  return stream;
}

// Tries each resolved address in order, without a timeout, and returns the first stream that
// connects. Otherwise it returns the last connect error. When resolution yields no addresses, it
// returns the InvalidInput error made up front.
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

// receive_timeout_ms_ caches the receive time-out last set on the socket. A value of -1 means
// unknown, so the next read_within sets it afresh.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(other.handle_), receive_timeout_ms_(other.receive_timeout_ms_) {
  other.handle_ = -1;
  other.receive_timeout_ms_ = -1;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    receive_timeout_ms_ = other.receive_timeout_ms_;
    other.handle_ = -1;
    other.receive_timeout_ms_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

// The cache is reset together with the handle, so a reused stream object never trusts a time-out
// from its old socket.
void TcpStream::close() {
  if (handle_ >= 0) sys::close(sys::socket_of(handle_));
  handle_ = -1;
  receive_timeout_ms_ = -1;
}

// A recv cut short by a signal is retried. A shut-down error is returned as 0 bytes, the same as
// an orderly end of stream.
IoResult<std::size_t> TcpStream::read_some(std::span<uint8_t> buffer) {
  while (true) {
    const auto n = ::recv(sys::socket_of(handle_), reinterpret_cast<char*>(buffer.data()),
                          transfer_size(buffer.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = sys::last_error_code();
    if (sys::interrupted(err)) continue;
    if (sys::shut_down(err)) return std::size_t{0};
    return fail(sys::error_of(err));
  }
}

// This has two paths. Where a receive time-out leaves the socket usable and the wait is positive,
// it reads under SO_RCVTIMEO. Otherwise it first waits for readability and then reads.
IoResult<std::size_t> TcpStream::read_within(std::span<uint8_t> buffer, std::chrono::milliseconds wait) {
  const auto nothing_came = [] { return fail(io_error(IoKind::TimedOut, "no data came within the wait")); };
  // A receive time-out of 0 would mean none at all, so a wait of 0 goes by readiness everywhere.
  if (!sys::kReceiveTimeoutKeepsSocket || wait.count() <= 0) {
    // A negative wait is treated as 0, so the socket is only polled.
    if (!wait_readable(std::max(wait, std::chrono::milliseconds(0)))) return nothing_came();
    return read_some(buffer);
  }
  // The option is set only when the wait differs from the cached one. For example, two calls of
  // read_within(buf, 200ms) set SO_RCVTIMEO just once.
  if (receive_timeout_ms_ != wait.count()) {
    if (auto set = set_read_timeout(wait); !set) return fail(std::move(set).error());
  }
  auto n = read_some(buffer);
  // Depending on the system, an expired receive time-out shows up as WouldBlock or TimedOut. Both
  // become the same TimedOut error.
  if (!n && (n.error().kind == IoKind::WouldBlock || n.error().kind == IoKind::TimedOut)) return nothing_came();
  return n;
}

IoResult<std::size_t> TcpStream::write_some(std::span<const uint8_t> bytes) {
  while (true) {
    const auto n = ::send(sys::socket_of(handle_), reinterpret_cast<const char*>(bytes.data()),
                          transfer_size(bytes.size()), sys::kSendFlags);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = sys::last_error_code();
    if (sys::interrupted(err)) continue;
    return fail(sys::error_of(err));
  }
}

// A write that moves 0 bytes is taken as a failure, because looping on it would never end.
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
  const int v = on ? 1 : 0;
  if (::setsockopt(sys::socket_of(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) !=
      0) {
    return fail(last_error());
  }
  return {};
}

// The cache is cleared first, so a failed set leaves it unknown. On success a nullopt is stored as
// 0, which never matches the positive wait that read_within compares it with.
IoResult<void> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  receive_timeout_ms_ = -1;
  auto set = set_timeout(sys::socket_of(handle_), SO_RCVTIMEO, timeout);
  if (set) receive_timeout_ms_ = timeout ? timeout->count() : 0;
  return set;
}

IoResult<void> TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(sys::socket_of(handle_), SO_SNDTIMEO, timeout);
}

// Returns true only when the socket is ready. A time-out and an error both give false.
bool TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  return sys::wait(sys::socket_of(handle_), false, timeout) == sys::Wait::Ready;
}

bool TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  return sys::wait(sys::socket_of(handle_), true, timeout) == sys::Wait::Ready;
}

// Never waits for room. A would-block error is returned as a WouldBlock error rather than as 0
// bytes, and an interrupted send is retried.
IoResult<std::size_t> TcpStream::write_now(std::span<const uint8_t> bytes) {
  while (true) {
    const long long n = sys::send_now(sys::socket_of(handle_), bytes);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = sys::last_error_code();
    if (sys::interrupted(err)) continue;
    if (sys::would_block(err)) return fail(io_error(IoKind::WouldBlock, "the stream takes nothing now"));
    return fail(sys::error_of(err));
  }
}

IoResult<void> TcpStream::set_keepalive(const KeepAlive& settings) {
  if (!sys::set_keepalive(sys::socket_of(handle_), settings)) return fail(last_error());
  return {};
}

// Does nothing on a closed stream. The result of the shutdown call is not checked.
void TcpStream::shutdown(Shutdown how) {
  if (handle_ < 0) return;
  const int h = how == Shutdown::Read ? sys::kShutdownRead : how == Shutdown::Write ? sys::kShutdownWrite
                                                                                     : sys::kShutdownBoth;
  ::shutdown(sys::socket_of(handle_), h);
}

// The copy gets its own handle, which its own destructor closes.
IoResult<TcpStream> TcpStream::try_clone() const {
  auto copy = sys::duplicate(sys::socket_of(handle_));
  if (!copy) return fail(copy.error());
  return TcpStream(sys::handle_of(*copy));
}

IoResult<SocketAddr> TcpStream::local_addr() const { return sys::address_of(sys::socket_of(handle_), sys::End::Local); }

IoResult<SocketAddr> TcpStream::peer_addr() const { return sys::address_of(sys::socket_of(handle_), sys::End::Peer); }

}  // namespace mero::net
