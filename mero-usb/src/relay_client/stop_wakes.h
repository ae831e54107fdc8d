// What wakes a bridge thread blocked on a socket the moment its stop is requested: the
// connection is shut down (every read on it sees the end, every write fails), or the listener
// is dialled once so that its accept returns. Each works through a handle of its own, so it
// never races the owning thread's use or closing of the socket.
#pragma once

#include <optional>
#include <stop_token>

#include "platform/net.h"

namespace mero::usb {

// Shuts the connection down in both directions when stop is requested (at once if it already
// is). Without a second handle of the connection (the system has none left) it does nothing,
// and the waits' own slices (STOP_POLL) still see the stop.
class ShutdownOnStop {
 public:
  ShutdownOnStop(std::stop_token stop, const net::TcpStream& connection);
  ShutdownOnStop(const ShutdownOnStop&) = delete;
  ShutdownOnStop& operator=(const ShutdownOnStop&) = delete;

 private:
  struct Shut {
    net::TcpStream* handle;
    void operator()() const { handle->shutdown(net::TcpStream::Shutdown::Both); }
  };
  net::TcpStream handle_;  // declared first: outlives the callback
  std::optional<std::stop_callback<Shut>> callback_;
};

// Makes one connection to the listener when stop is requested, so that an accept waiting on it
// returns at once; the accept loop closes what it accepted after a stop.
class WakeListenerOnStop {
 public:
  WakeListenerOnStop(std::stop_token stop, const net::TcpListener& listener);
  WakeListenerOnStop(const WakeListenerOnStop&) = delete;
  WakeListenerOnStop& operator=(const WakeListenerOnStop&) = delete;

 private:
  struct Dial {
    net::SocketAddr address;
    void operator()() const;
  };
  std::optional<std::stop_callback<Dial>> callback_;
};

}  // namespace mero::usb
