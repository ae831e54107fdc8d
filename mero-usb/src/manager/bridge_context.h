// What one running bridge shares between its threads: the bind request, the stop flag, the byte
// counters and the way to report its status to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mero_usb/manager/usb_records.h"
#include "util/clock.h"

namespace mero::usb {

struct BridgeCounters {
  std::atomic<uint64_t> tx{0};  // bytes written towards the relay
  std::atomic<uint64_t> rx{0};  // bytes read from the relay
};

// Sends one status report to the server connection the bridge was bound on; failures are
// dropped by the sink.
using StatusSink = std::function<void(const BridgeStatus&)>;

struct BridgeContext {
  UsbBindParams params;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BridgeCounters> counters = std::make_shared<BridgeCounters>();
  std::shared_ptr<const StatusSink> sink;
  // Probed anew for every report ("vhciAvailable").
  std::shared_ptr<const std::function<bool()>> vhci_probe;
  Clock* clock = &system_clock();

  bool stopping() const { return stop->load(); }

  // Builds the status from the request ("bridgeId" and "role" as given), the counters now and a
  // fresh probe, and hands it to the sink.
  void report(std::string_view state, std::string detail,
              std::optional<std::string> local_endpoint = std::nullopt) const;
};

}  // namespace mero::usb
