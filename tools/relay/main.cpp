// mero-relay: the relay server that joins the two ends of a USB bridge.
//
//   mero-relay [--port 7600] [--bind 127.0.0.1] [--handshake-timeout-ms 10000]
//              [--wait-timeout-ms 600000] [--max-connections N] [--max-waiting-per-address 64]
//              [--max-per-address 256] [--verbose]
//
// Every connection first sends one line "MERO-USB-V1 {bridge} {side} {token}" (side "host" or
// "client", a token of at least 16 characters). A host and a client naming the same bridge and
// token are paired (see relay_server.h), and from then on the relay forwards bytes both ways
// until each side has ended. A line that is malformed, too long (over 1024 bytes) or late gets
// "ERR {reason}\n" and the connection is closed; so does a side whose peer has not come within
// the wait time-out. The connections at once are bounded by the descriptor limit less a margin
// (and by --max-connections when that is lower); one source address holds at most
// --max-per-address of them, in any state. --verbose logs one line per event, with the
// peers' texts escaped. Prints "mero-relay listening on {address}:{port}" when ready; --port 0
// takes a free port.
#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "relay_server.h"

namespace {

void usage() {
  std::cerr << "usage: mero-relay [--port P] [--bind ADDRESS] [--handshake-timeout-ms MS] [--wait-timeout-ms MS]\n"
               "                  [--max-connections N] [--max-waiting-per-address N] [--max-per-address N]\n"
               "                  [--verbose]\n";
}

// Descriptors kept free of connections: the listener, standard streams, the refused connections
// being told why (16 at most) and what the libraries open.
constexpr unsigned long DESCRIPTOR_MARGIN = 32;

// The most connections the descriptor limit leaves room for.
unsigned long connections_the_descriptors_allow() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1'000'000;
  return limit.rlim_cur > DESCRIPTOR_MARGIN * 2 ? limit.rlim_cur - DESCRIPTOR_MARGIN : limit.rlim_cur / 2;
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
  limits.min_token_length = mero::relay::MIN_TOKEN_LENGTH;
  std::optional<unsigned long> asked_connections;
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
    } else if (arg == "--wait-timeout-ms" && has_value && parse_number(argv[i + 1], 86'400'000, n) && n > 0) {
      limits.wait_timeout = std::chrono::milliseconds(n);
      ++i;
    } else if (arg == "--max-connections" && has_value && parse_number(argv[i + 1], 1'000'000, n) && n > 0) {
      asked_connections = n;
      ++i;
    } else if (arg == "--max-waiting-per-address" && has_value && parse_number(argv[i + 1], 1'000'000, n) && n > 0) {
      limits.max_waiting_per_address = n;
      ++i;
    } else if (arg == "--max-per-address" && has_value && parse_number(argv[i + 1], 1'000'000, n) && n > 0) {
      limits.max_per_address = n;
      ++i;
    } else if (arg == "--verbose") {
      limits.verbose = true;
    } else {
      usage();
      return 2;
    }
  }

  const unsigned long allowed = connections_the_descriptors_allow();
  if (asked_connections && *asked_connections > allowed) {
    std::cerr << "mero-relay: --max-connections " << *asked_connections << " is more than the descriptor limit allows; "
              << "taking " << allowed << "\n";
  }
  limits.max_connections = std::min(asked_connections.value_or(limits.max_connections), allowed);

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
