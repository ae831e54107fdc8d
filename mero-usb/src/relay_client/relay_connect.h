// The relay connection of a bridge: dial the relay server, introduce this end with the one-line
// handshake "MERO-USB-V1 {bridge} {side} {token}\n" and wait for the relay's "OK" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "mero_usb/relay_client/relay_reply.h"
#include "util/clock.h"
#include "util/result.h"

namespace mero::usb {

inline constexpr std::string_view SIDE_HOST = "host";
inline constexpr std::string_view SIDE_CLIENT = "client";

struct RelayTimeouts {
  std::chrono::milliseconds connect{10'000};  // per address
  // One deadline for the whole reply line, from the moment the handshake line is sent.
  std::chrono::milliseconds reply{10'000};
  Clock* clock = &system_clock();  // the deadline's clock
};

// Keep-alive on every relay connection: a connection that a NAT or a firewall dropped while it
// was idle fails within about a minute instead of looking alive for ever.
inline constexpr net::KeepAlive RELAY_KEEPALIVE{std::chrono::seconds(30), std::chrono::seconds(10), 3};

// A relay connection whose handshake succeeded. early_bytes holds what the relay sent after its
// OK line in the same read: the start of the peer's data, to be delivered before anything else.
struct RelayConnection {
  net::TcpStream stream;
  std::vector<uint8_t> early_bytes;
};

std::string relay_handshake_line(std::string_view bridge_id, std::string_view side, std::string_view token);

// "a.b.c.d:port" or "[v6%zone]:port" as one address, without a name lookup; else nothing.
std::optional<net::SocketAddr> parse_numeric_relay_address(std::string_view address);

// Connects and shakes hands. The stream comes back with TCP_NODELAY and keep-alive on and no
// time-outs set. Errors are the texts
// shown in status reports; nothing is logged here.
Result<RelayConnection> relay_connect(const std::string& relay_host, uint16_t relay_port,
                                      std::string_view bridge_id, std::string_view side, std::string_view token,
                                      const RelayTimeouts& timeouts = {});

}  // namespace mero::usb
