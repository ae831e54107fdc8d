// Running a host bridge on its own thread in tests, and waiting for its reports.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "manager/bridge_context.h"
#include "relay_test_support.h"

namespace mero::usb::test_support {

UsbBindParams host_request(std::string bridge_id, std::string mode, uint16_t relay_port);

// A bridge worker on its own thread; stopped and joined when this goes.
class RunningBridge {
 public:
  RunningBridge(UsbBindParams params, StatusLog& log, std::function<void(const BridgeContext&)> worker,
                Clock* clock = nullptr);
  ~RunningBridge();
  RunningBridge(const RunningBridge&) = delete;
  RunningBridge& operator=(const RunningBridge&) = delete;

  const BridgeContext& context() const { return context_; }
  // Sets the stop flag and waits for the worker; true when it ended within limit.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool finished() const { return finished_->load(); }

 private:
  BridgeContext context_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// The reports in this state so far.
std::vector<BridgeStatus> in_state(const StatusLog& log, const std::string& state);
// Waits until n reports in this state have come.
bool wait_count(const StatusLog& log, const std::string& state, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until the condition holds (polled every 10 ms).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace mero::usb::test_support
