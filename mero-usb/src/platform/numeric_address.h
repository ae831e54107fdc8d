// Numeric IP addresses with an optional IPv6 zone ("fe80::1%2", "fe80::1%eth0"), read without
// any name lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/net.h"

namespace mero::usb {

std::optional<net::SocketAddr> parse_numeric_ip(std::string_view ip, uint16_t port);

}  // namespace mero::usb
