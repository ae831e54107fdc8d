// The bridge kinds, chosen by the lower-cased (mode, role) pair of a bind request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mero_usb/manager/bridge_context.h"

namespace mero::usb {

using BridgeWorker = std::function<void(const BridgeContext&)>;

struct BridgeKind {
  std::string mode;  // lower case
  std::string role;  // lower case
  BridgeWorker run;
};

// The six kinds.
std::vector<BridgeKind> default_bridge_kinds();

}  // namespace mero::usb
