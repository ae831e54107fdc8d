/*
 * Turns a numeric IP text and a port into a socket address through getaddrinfo with numeric-only
 * flags, so no name lookup runs; only the first result is used.
 */
#include "mero_usb/platform/numeric_address.h"

#include <cstring>
#include <string>

#include "platform/socket_shim.h"

namespace mero::usb {

std::optional<net::SocketAddr> parse_numeric_ip(std::string_view ip, uint16_t port) {
  net::sys::start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string host(ip);
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return std::nullopt;
  std::optional<net::SocketAddr> out;
  // A result longer than 128 bytes is not copied and gives nothing.
  if (list->ai_addrlen <= 128) {
    net::SocketAddr a;
    std::memcpy(a.data(), list->ai_addr, list->ai_addrlen);
    a.set_size(static_cast<uint32_t>(list->ai_addrlen));
    out = a;
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace mero::usb
