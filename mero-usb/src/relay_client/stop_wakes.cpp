#include "mero_usb/relay_client/stop_wakes.h"

#include <chrono>

namespace mero::usb {
namespace {

// The wake-up dial goes to a listener on this host: it is taken at once unless the listener's
// queue is full, and then the accept has connections to return anyway.
constexpr std::chrono::milliseconds WAKE_DIAL_LIMIT{100};

}  // namespace

ShutdownOnStop::ShutdownOnStop(std::stop_token stop, const net::TcpStream& connection) {
  if (!stop.stop_possible()) return;
  auto clone = connection.try_clone();
  if (!clone) return;
  handle_ = std::move(clone).value();
  callback_.emplace(std::move(stop), Shut{&handle_});
}

WakeListenerOnStop::WakeListenerOnStop(std::stop_token stop, const net::TcpListener& listener) {
  if (!stop.stop_possible()) return;
  auto bound = listener.local_addr();
  if (!bound) return;
  callback_.emplace(std::move(stop), Dial{*bound});
}

void WakeListenerOnStop::Dial::operator()() const {
  // The connection closes as soon as it is made; the accepted end only has to exist.
  (void)net::TcpStream::connect(address, WAKE_DIAL_LIMIT);
}

}  // namespace mero::usb
