// The hub link: one WebSocket connection to the shop hub on which the agent introduces itself
// and streams its screen to the hub's viewers. Watching only: the hub may ask for "ping",
// "start", "stop" and "keyframe"; every other command is refused with a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/messages.h"
#include "stream/stream_worker.h"
#include "util/result.h"

namespace mero::local {

// {"detail":"hub link","pong":"here"}
inline constexpr const char* HUB_PONG = R"({"detail":"hub link","pong":"here"})";
inline constexpr const char* HUB_LINK_PATH = "/mero/agent";
// The longest message taken from the hub: commands are small; this is the server link's frame
// limit.
inline constexpr std::size_t MAX_HUB_MESSAGE = 10 * 1024 * 1024;

struct HubLinkOptions {
  uint16_t port = 8790;
  std::chrono::milliseconds connect_timeout{5000};
  // The opening handshake's own limit: a hub that accepts the connection but never answers the
  // upgrade cannot hold the hub thread.
  std::chrono::milliseconds handshake_timeout{10000};
  // After the hello: the longest silence from the hub (any frame, pings included).
  std::chrono::milliseconds read_timeout{60000};
  // After the hub's close message: the longest the agent waits for the hub to end the TCP
  // connection once the agent has answered it.
  std::chrono::milliseconds close_timeout{2000};
  // The longest a single message may take to be written.
  std::chrono::milliseconds send_timeout{10000};
  // What the hub stream runs on; empty members take the real ones.
  StreamEnvironment stream;
};

// Connects, says hello and serves the hub until it closes the link (normal end) or the link
// fails (the error text). The hub stream, if any, is told to stop before this returns.
Status run_hub_link(uint32_t hub_address, const HelloMessage& hub_hello, const HubLinkOptions& options);
Status run_hub_link(uint32_t hub_address, const HelloMessage& hub_hello);

}  // namespace mero::local
