/*
 * Dials a relay and completes the one-line handshake. The id and token are checked first, then the
 * host and port are turned into addresses, by numeric parse or else by lookup, and each address is
 * tried in turn. Next the handshake line is written, and the reply line must be OK within one
 * deadline. Bytes that arrive after the OK line are carried on in the RelayConnection.
 */
#include "mero_usb/relay_client/relay_connect.h"

#include <fmt/format.h>

#include <algorithm>

#include "mero_usb/platform/numeric_address.h"
#include "mero_usb/relay_client/relay_reply.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

// Only decimal digits are accepted, one to five of them, so the value fits uint32 before the range
// check: "65535" passes, while "65536" and "80a" fail.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A handshake word must not carry a space or a control character: either would change what the
// relay reads from the line.
bool fits_handshake(std::string_view word) {
  // Bytes 0x00 to 0x20 (the control characters and the space) and 0x7F fail; bytes from 0x80 up,
  // as in UTF-8 text, pass.
  return std::none_of(word.begin(), word.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

Result<std::vector<net::SocketAddr>> relay_addresses(const std::string& address) {
  // Without a numeric form, the text after the last colon must be a port and the rest goes to the
  // resolver, so an unbracketed IPv6 host such as "::1" is looked up there.
  if (auto numeric = parse_numeric_relay_address(address)) return std::vector<net::SocketAddr>{*numeric};
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address");
  const auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) return fail("invalid port value");
  auto resolved = net::resolve(address.substr(0, colon), *port);
  // The resolver layer turns an empty answer into an error of its own; both mean no address.
  const bool no_address = resolved ? resolved->empty()
                                   : resolved.error().kind == net::IoKind::Resolve &&
                                         resolved.error().message == "could not resolve to any addresses";
  if (no_address) return fail(fmt::format("Could not resolve relay address {}", address));
  if (!resolved) return fail(resolved.error().message);
  return std::move(resolved).value();
}

Result<net::TcpStream> connect_any(const std::vector<net::SocketAddr>& addresses, std::chrono::milliseconds timeout) {
  // This text stands when the list is empty; each failed address overwrites it, so the last error
  // is the one reported.
  std::string last = "relay connect failed";
  for (const auto& a : addresses) {
    auto stream = net::TcpStream::connect(a, timeout);
    if (stream) return std::move(stream).value();
    last = stream.error().message;
  }
  return fail(last);
}

}  // namespace

Status check_relay_reply(std::string_view line) {
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  const std::string_view answer = trim_unicode(line);
  if (answer != "OK") return fail(fmt::format("Relay rejected handshake: {}", answer));
  return {};
}

std::string relay_handshake_line(std::string_view bridge_id, std::string_view side, std::string_view token) {
  return fmt::format("MERO-USB-V1 {} {} {}\n", bridge_id, side, token);
}

std::optional<net::SocketAddr> parse_numeric_relay_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // Brackets mark IPv6 and may carry a zone; anything inside them that is not IPv6 is refused
  // rather than taken as IPv4.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto a = parse_numeric_ip(host, *port);
    if (a && a->is_ipv6()) return a;
    return std::nullopt;
  }
  // A colon left in an unbracketed host means an IPv6 address without brackets, which this form
  // refuses.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  auto a = net::SocketAddr::parse_ip(host, *port);
  if (a && !a->is_ipv6()) return a;
  return std::nullopt;
}

Result<RelayConnection> relay_connect(const std::string& relay_host, uint16_t relay_port,
                                      std::string_view bridge_id, std::string_view side, std::string_view token,
                                      const RelayTimeouts& timeouts) {
  // The check comes before dialling, so a bad id or token never opens a connection.
  if (!fits_handshake(bridge_id) || !fits_handshake(token)) {
    return fail("Bridge id and token must not contain spaces or control characters");
  }
  const std::string address = fmt::format("{}:{}", relay_host, relay_port);
  auto addresses = relay_addresses(address);
  if (!addresses) return fail(addresses.error());

  auto connected = connect_any(*addresses, timeouts.connect);
  if (!connected) return fail(connected.error());
  net::TcpStream stream = std::move(connected).value();

  (void)stream.set_nodelay(true);
  (void)stream.set_keepalive(RELAY_KEEPALIVE);
  // The line is short and the socket new: it goes into the send buffer at once.
  if (auto r = stream.write_all(relay_handshake_line(bridge_id, side, token)); !r) return fail(r.error().message);

  // The reply deadline starts here, after the handshake line is written, and covers every read of
  // the reply line.
  ReplyDeadline<net::TcpStream> source(stream, *timeouts.clock, timeouts.reply);
  auto reply = read_reply_line(source);
  if (!reply) return fail(reply.error());
  if (auto accepted = check_relay_reply(reply->line); !accepted) return fail(accepted.error());
  // rest becomes early_bytes: peer data that arrived in the same read as the OK line.
  return RelayConnection{std::move(stream), std::move(reply->rest)};
}

}  // namespace mero::usb
