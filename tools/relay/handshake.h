// The first line a relay connection sends: "MERO-USB-V1 {bridge} {side} {token}\n".
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace mero::relay {

enum class Side { Host, Client };

struct Handshake {
  std::string bridge_id;
  Side side = Side::Host;
  std::string token;
};

// line is the text before the line feed (a carriage return before it is allowed). The error is
// the reason sent back to the peer.
Result<Handshake> parse_handshake(std::string_view line);

}  // namespace mero::relay
