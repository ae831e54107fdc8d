#include "web_access.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace console {

namespace {

// The host part of a Host header: "127.0.0.1:8080" → "127.0.0.1", "[::1]:8080" → "::1".
std::string_view host_part(std::string_view host, bool& bracketed) {
  bracketed = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    bracketed = true;
    return host.substr(1, close - 1);
  }
  const auto colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool port_part_ok(std::string_view host) {
  const auto close = host.rfind(']');
  const auto colon = host.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) return true;
  const auto port = host.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool host_is_address(std::string_view host_header) {
  bool bracketed = false;
  const auto host = host_part(host_header, bracketed);
  if (host.empty() || !port_part_ok(host_header)) return false;
  if (!bracketed && host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  return bracketed ? address.is_v6() : address.is_v4();
}

bool websocket_origin_allowed(std::string_view origin, std::string_view host_header, bool tls) {
  if (!host_is_address(host_header)) return false;
  return origin == (tls ? "https://" : "http://") + std::string(host_header);
}

}  // namespace console
