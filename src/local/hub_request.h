// What one text message from the hub asks of the hub link: the link is for watching only, so a
// command is one of "ping", "start", "stop" and "keyframe", refused, or not a command at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "stream/stream_types.h"

namespace mero::local {

struct HubRequest {
  enum class Kind { Ignore, Ping, Start, Stop, Keyframe, Refuse };
  Kind kind = Kind::Ignore;
  StreamSettings settings;  // Start: width, bitrate and codec within the stream's limits
  std::string refused;      // Refuse: the command as the warning shows it
};

// Ignore for text that is not a command (nothing is logged for it) and for unknown commands.
HubRequest read_hub_request(std::span<const uint8_t> text);

}  // namespace mero::local
