// TCP listeners: bind, listen and accept, with or without a wait.
#include "platform/net.h"
#include "platform/socket_shim.h"

namespace mero::net {

// Opens a stream socket of the address's family and sets the listener address option before
// binding. It then listens with a backlog of 128. The socket is wrapped in the listener at once,
// so a return on a failed bind or listen closes it through the destructor.
IoResult<TcpListener> TcpListener::bind(const SocketAddr& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(address.data());
  const sys::Socket s = sys::open_stream(sa->sa_family);
  if (s == sys::kNoSocket) return fail(sys::last_error());
  TcpListener listener(sys::handle_of(s));
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, sys::kListenerAddressOption, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, sa, static_cast<socklen_t>(address.size())) != 0) return fail(sys::last_error());
  if (::listen(s, 128) != 0) return fail(sys::last_error());
  return listener;
}

// The moved-from listener is left with handle -1, so its close and destructor do nothing.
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

// Closing twice is harmless, because the handle is set to -1 after the first close.
void TcpListener::close() {
  if (handle_ >= 0) sys::close(sys::socket_of(handle_));
  handle_ = -1;
}

// An accept cut short by a signal is simply retried. Any other error is returned as it is.
IoResult<TcpStream> TcpListener::accept() {
  while (true) {
    const sys::Socket s = sys::accept(sys::socket_of(handle_));
    if (s != sys::kNoSocket) return TcpStream::from_native(sys::handle_of(s));
    const int err = sys::last_error_code();
    if (sys::interrupted(err)) continue;
    return fail(sys::error_of(err));
  }
}

// A pending connection makes the listening socket readable. So this waits for readability up to
// the timeout, then takes the connection with the blocking accept. A time-out is reported as
// WouldBlock, so callers can tell "nothing yet" from a real error.
IoResult<TcpStream> TcpListener::accept_for(std::chrono::milliseconds timeout) {
  const sys::Wait waited = sys::wait(sys::socket_of(handle_), false, timeout);
  if (waited == sys::Wait::Error) return fail(sys::last_error());
  if (waited == sys::Wait::TimedOut) return fail(io_error(IoKind::WouldBlock, "no connection yet"));
  return accept();
}

IoResult<SocketAddr> TcpListener::local_addr() const {
  return sys::address_of(sys::socket_of(handle_), sys::End::Local);
}

}  // namespace mero::net
