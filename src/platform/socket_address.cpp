// Socket addresses and the system resolver.
#include <cstring>

#include "platform/net.h"
#include "platform/socket_shim.h"

namespace mero::net {
namespace {

// Reads the family through the common `sockaddr` header. A default `SocketAddr` has zeroed
// storage, so it reads as not IPv6 and its port comes from the IPv4 layout.
const sockaddr* sa(const SocketAddr& a) { return reinterpret_cast<const sockaddr*>(a.data()); }

// Copies the whole system structure into the 128-byte storage and records its size. Both
// `sockaddr_in` and `sockaddr_in6` fit.
template <class SocketAddress>
SocketAddr from(const SocketAddress& address) {
  SocketAddr a;
  std::memcpy(a.data(), &address, sizeof address);
  a.set_size(sizeof address);
  return a;
}

}  // namespace

SocketAddr SocketAddr::ipv4(std::array<uint8_t, 4> octets, uint16_t port) {
  // Packs the octets most significant first, so {10, 0, 0, 5} becomes 0x0A000005, which the other
  // overload turns into network order with `htonl`.
  uint32_t host = (uint32_t(octets[0]) << 24) | (uint32_t(octets[1]) << 16) | (uint32_t(octets[2]) << 8) |
                  uint32_t(octets[3]);
  return ipv4(host, port);
}

SocketAddr SocketAddr::ipv4(uint32_t host_order_address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(host_order_address);
  return from(in);
}

std::optional<SocketAddr> SocketAddr::parse_ip(std::string_view ip, uint16_t port) {
  // Starts the socket library first, because Winsock needs that before any socket call,
  // `inet_pton` included.
  sys::start();
  const std::string text(ip);
  sockaddr_in in{};
  // IPv4 is tried first. "::1" fails it and is parsed as IPv6, while bracketed or named text fails
  // both and gives nullopt.
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    return from(in);
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    return from(in6);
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
  // Brackets keep the port's colon apart from the colons inside an IPv6 address: "[::1]:80".
  if (is_ipv6()) return "[" + ip_string() + "]:" + std::to_string(port());
  return ip_string() + ":" + std::to_string(port());
}

IoResult<std::vector<SocketAddr>> resolve(const std::string& host, uint16_t port) {
  sys::start();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The port goes to `getaddrinfo` as a decimal service string, e.g. 443 becomes "443".
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return fail(io_error(IoKind::Resolve, "failed to lookup address information: " + sys::resolver_error_text(rc)));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    // Entries longer than the 128-byte storage are skipped, not truncated.
    if (p->ai_addrlen > 128) continue;
    SocketAddr a;
    std::memcpy(a.data(), p->ai_addr, p->ai_addrlen);
    a.set_size(static_cast<uint32_t>(p->ai_addrlen));
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  // When every entry was skipped, this gives a Resolve error, so a success always holds at least
  // one address.
  if (out.empty()) return fail(io_error(IoKind::Resolve, "could not resolve to any addresses"));
  return out;
}

}  // namespace mero::net
