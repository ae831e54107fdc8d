// mero-relay: the relay server that joins the two ends of a USB bridge.
//
//   mero-relay [--port 7600] [--bind 127.0.0.1] [--handshake-timeout-ms 10000]
//              [--max-connections 4096] [--verbose]
//
// Every connection first sends one line "MERO-USB-V1 {bridge} {side} {token}" (side "host" or
// "client"). A host and a client naming the same bridge and token are paired: both get "OK\n"
// once the second of them has arrived (the first waits without an answer), and from then on
// the relay forwards bytes both ways until each side has ended. A line that is malformed,
// too long (over 1024 bytes) or late gets "ERR {reason}\n" and the connection is closed.
// Prints "mero-relay listening on {address}:{port}" when ready; --port 0 takes a free port.
#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "relay_server.h"

namespace {

void usage() {
  std::cerr << "usage: mero-relay [--port P] [--bind ADDRESS] [--handshake-timeout-ms MS] "
               "[--max-connections N] [--verbose]\n";
}

bool parse_number(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 7600;
  std::string bind = "127.0.0.1";
  mero::relay::RelayLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    unsigned long n = 0;
    if (arg == "--port" && has_value && parse_number(argv[i + 1], 65535, n)) {
      port = n;
      ++i;
    } else if (arg == "--bind" && has_value) {
      bind = argv[++i];
    } else if (arg == "--handshake-timeout-ms" && has_value && parse_number(argv[i + 1], 3'600'000, n) && n > 0) {
      limits.handshake_timeout = std::chrono::milliseconds(n);
      ++i;
    } else if (arg == "--max-connections" && has_value && parse_number(argv[i + 1], 1'000'000, n) && n > 0) {
      limits.max_connections = n;
      ++i;
    } else if (arg == "--verbose") {
      limits.verbose = true;
    } else {
      usage();
      return 2;
    }
  }

  boost::asio::io_context io(1);
  auto server = mero::relay::RelayServer::create(io, bind, static_cast<uint16_t>(port), limits);
  if (!server) {
    std::cerr << "mero-relay: " << server.error() << "\n";
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  (*server)->start();
  const bool v6 = bind.find(':') != std::string::npos;
  std::printf("mero-relay listening on %s%s%s:%u\n", v6 ? "[" : "", bind.c_str(), v6 ? "]" : "",
              static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
