// The probe that tells a shop hub from anything else listening on the hub port: an HTTP/1.0
// "GET /health" whose answer must hold "brenix-hub" somewhere (status line, headers or body).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/net.h"

namespace mero::local {

inline constexpr uint16_t HUB_PORT = 8790;
inline constexpr std::chrono::milliseconds PROBE_CONNECT_TIMEOUT{800};
inline constexpr std::chrono::milliseconds SWEEP_CONNECT_TIMEOUT{300};
inline constexpr const char* HUB_SIGNATURE = "brenix-hub";

// Limits of one probe. Each read and write waits at most io_timeout; the whole exchange after
// the connect is bounded by total_timeout and max_answer bytes, so a peer that trickles its
// answer a byte at a time cannot hold a probe (and with it a whole sweep batch) for ever.
struct ProbeLimits {
  std::chrono::milliseconds io_timeout{2000};
  std::chrono::milliseconds total_timeout{2000};
  std::size_t max_answer = 64 * 1024;
};

// "GET /health HTTP/1.0\r\nHost: <address>\r\n\r\n".
std::string probe_request(const std::string& address_text);

// Whether the answer bytes, read as UTF-8 with ill-formed sequences replaced, hold the hub
// signature. A pure function of the bytes.
bool answer_names_hub(std::span<const uint8_t> answer);

// True when a shop hub answers at the address (host byte order) on the hub port; false on any
// failure (refused, time-out, write error, no signature).
bool probe_hub(uint32_t address, std::chrono::milliseconds connect_timeout);

// The same against any endpoint, with the Host header naming `host_text`.
bool probe_hub_at(const net::SocketAddr& endpoint, const std::string& host_text,
                  std::chrono::milliseconds connect_timeout, const ProbeLimits& limits = {});

}  // namespace mero::local
