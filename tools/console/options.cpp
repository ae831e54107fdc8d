/*
 * Turns the console's argument list into an Options value, or into the first error met.
 * parse_options walks the arguments once and hands each value to parse_port, parse_address or
 * parse_web_endpoint. It then tests the options that only make sense together. Every failure is a
 * mero::fail whose text is meant for the operator.
 */
#include "options.h"

#include <boost/asio/ip/address.hpp>

namespace console {

namespace {

mero::Result<unsigned short> parse_port(std::string_view text) {
  // More than five characters is rejected before the loop, so value never exceeds 99999 and cannot
  // overflow; "0" passes.
  if (text.empty() || text.size() > 5) return mero::fail("not a port: " + std::string(text));
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return mero::fail("not a port: " + std::string(text));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return mero::fail("not a port: " + std::string(text));
  return static_cast<unsigned short>(value);
}

mero::Result<std::string> parse_address(std::string_view text) {
  boost::system::error_code ec;
  // Only whether Boost can parse the text matters; the text is returned as typed.
  boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return mero::fail("not an IP address: " + std::string(text));
  return std::string(text);
}

}  // namespace

mero::Result<WebEndpoint> parse_web_endpoint(std::string_view text) {
  WebEndpoint endpoint;
  std::string_view port_text = text;
  // Bracketed IPv6: for "[::1]:8080", close is 4, the address is "::1" and the port text is
  // "8080".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return mero::fail("not ADDRESS:PORT: " + std::string(text));
    auto address = parse_address(text.substr(1, close - 1));
    if (!address) return mero::fail(address.error());
    endpoint.address = *address;
    port_text = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    auto address = parse_address(text.substr(0, colon));
    if (!address) return mero::fail(address.error());
    endpoint.address = *address;
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return mero::fail(port.error());
  endpoint.port = *port;
  return endpoint;
}

mero::Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Flags are matched before this test, so "--full" may come last; any other last argument fails
    // here, known or not.
    const bool has_value = i + 1 < args.size();
    if (arg == "--full") {
      options.full = true;
    } else if (arg == "--no-token") {
      options.no_token = true;
    } else if (!has_value) {
      return mero::fail("unknown option or missing value: " + arg);
    } else if (arg == "--port") {
      // ++i consumes the value, so a value that looks like an option is still parsed as the value.
      auto port = parse_port(args[++i]);
      if (!port) return mero::fail(port.error());
      options.port = *port;
    } else if (arg == "--bind") {
      auto address = parse_address(args[++i]);
      if (!address) return mero::fail(address.error());
      options.bind = *address;
    } else if (arg == "--out") {
      options.out = args[++i];
    } else if (arg == "--out-budget") {
      const std::string& text = args[++i];
      // At most nine digits keeps stoull in range and keeps the later MiB-to-bytes product within
      // 64 bits.
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return mero::fail("not a number of MiB: " + text);
      }
      options.out_budget_mib = std::stoull(text);
    } else if (arg == "--on-connect") {
      options.on_connect.push_back(args[++i]);
    } else if (arg == "--web") {
      auto web = parse_web_endpoint(args[++i]);
      if (!web) return mero::fail(web.error());
      options.web = *web;
    } else if (arg == "--token-file") {
      options.token_file = args[++i];
    } else if (arg == "--tls-cert") {
      options.tls_cert = args[++i];
    } else if (arg == "--tls-key") {
      options.tls_key = args[++i];
    } else {
      return mero::fail("unknown option: " + arg);
    }
  }
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    return mero::fail("--tls-cert and --tls-key go together");
  }
  if (!options.web && (options.token_file || options.tls_cert || options.no_token)) {
    return mero::fail("--token-file, --no-token, --tls-cert and --tls-key are options of the web page (--web)");
  }
  if (options.no_token && options.token_file) return mero::fail("--no-token and --token-file exclude each other");
  // The check above ensures web is set whenever no_token is, and its address already passed
  // parse_address, so neither the dereference nor make_address fails here.
  if (options.no_token && !boost::asio::ip::make_address(options.web->address).is_loopback()) {
    return mero::fail("--no-token is for a loopback address only: anyone who reaches " + options.web->address +
                      " would drive the agents");
  }
  return options;
}

}  // namespace console
