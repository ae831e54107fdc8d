// The relay server: pairs one "host" and one "client" connection that name the same bridge id
// and token and then forwards bytes both ways until each side has ended. A host is answered
// "OK\n" at once and waits for a client; a client is answered "OK\n" once it is paired (it
// waits, with no answer yet, until a host comes or it closes). A side that closes while waiting
// is never paired, and one that waits longer than wait_timeout is closed (host bridges dial
// again by themselves). Malformed first lines get "ERR {reason}\n" and are closed; a
// connection already answered "OK" is never sent an "ERR" line, only closed.
//
// Pairing keys are the callers' choice, so what one source address may hold is bounded: at most
// max_waiting_per_address of its connections wait at once, whatever keys they name, and at most
// max_per_address are open at once, in any state (a peer may pair with itself).
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mero::relay {

struct RelayLimits {
  std::size_t max_line = 1024;                        // handshake line, line feed included
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds wait_timeout{600'000};    // a side waiting for its peer
  std::size_t max_connections = 4096;                 // open connections at once
  std::size_t max_waiting_per_bridge = 8;             // per bridge, token and side
  std::size_t max_waiting_per_address = 64;           // waiting connections of one source address
  std::size_t max_per_address = 256;                  // open connections of one source address
  std::size_t min_token_length = 0;                   // mero-relay asks for MIN_TOKEN_LENGTH
  std::size_t max_early_bytes = 64 * 1024;            // sent by a side before it is paired
  std::size_t buffer_size = 64 * 1024;                // per direction
  bool verbose = false;                               // one line per event on standard error
};

// The shortest pairing token mero-relay takes: anything shorter is guessed too easily.
inline constexpr std::size_t MIN_TOKEN_LENGTH = 16;

// What the bounds per address count a peer under: its IPv4 address, or the /64 of its IPv6 one
// (one machine is given a whole /64 and may take as many of its addresses as it likes).
boost::asio::ip::address address_group(const boost::asio::ip::address& address);

// A text from a peer as it may go into a log line: bytes outside printable ASCII as \xNN.
std::string log_safe(std::string_view text);

struct RelayState;

class RelayServer {
 public:
  // Binds the listener (port 0: any free port); serving starts with start().
  static Result<std::unique_ptr<RelayServer>> create(boost::asio::io_context& io, const std::string& bind_address,
                                                     uint16_t port, RelayLimits limits = {});
  ~RelayServer();

  uint16_t port() const;
  void start();

  // Pairs made so far and connections open now.
  uint64_t pairs_made() const;
  std::size_t open_connections() const;

 private:
  RelayServer(boost::asio::io_context& io, std::shared_ptr<RelayState> state);
  boost::asio::io_context& io_;
  std::shared_ptr<RelayState> state_;
};

}  // namespace mero::relay
