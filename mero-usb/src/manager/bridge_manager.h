// The registry of the running bridges of the current server connection, behind "usb_bind" and
// "usb_unbind": one worker thread per bridge, each with its stop flag, byte counters and
// status sink.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/bridge_context.h"
#include "manager/bridge_kinds.h"
#include "platform/attach_tool_lookup.h"
#include "protocol/server_writer.h"
#include "util/clock.h"

namespace mero::usb {

struct BridgeManagerConfig {
  std::vector<BridgeKind> kinds = default_bridge_kinds();
  AttachToolLocator attach_tool = system_attach_tool_locator();
  Clock* clock = &system_clock();
};

class BridgeManager {
 public:
  explicit BridgeManager(BridgeManagerConfig config = {});
  // Stops every bridge and waits for it.
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // Starts a bridge (replacing one with the same id) and returns at once; results come only
  // as status reports through the sink.
  void bind(const UsbBindParams& params, StatusSink sink);
  // The same, reporting as "usbStatus" messages on the server connection of writer.
  void bind(const UsbBindParams& params, const ServerWriterRef& writer);
  // Tells the bridge to stop and returns at once; an unknown id does nothing.
  void unbind(const std::string& bridge_id);
  // Tells every bridge to stop, then waits until each worker thread has ended.
  void stop_all();

  // "usbip-host", "serial-host", "raw-host", "raw-client", "serial-tcp-client",
  // "usbip-proxy-client", then "windows-vhci" when an attach can work (the attach tool and the
  // driver it attaches to are present).
  std::vector<std::string> usb_capabilities() const;
  bool attach_tool_present() const;
  std::optional<std::string> find_attach_tool() const;

  // The ids in the registry now.
  std::vector<std::string> bridge_ids() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  struct Entry {
    std::string mode, role, device_id;
    Worker worker;
  };

  void retire(Worker worker);
  void join_finished_retired();
  void run_worker(const BridgeContext& bridge) const;

  BridgeManagerConfig config_;
  std::shared_ptr<const std::function<bool()>> vhci_probe_;

  mutable std::mutex registry_lock_;
  std::map<std::string, Entry> registry_;

  // Workers told to stop by unbind or a replacing bind; joined once they have ended (checked at
  // every bind and unbind) and all of them by stop_all.
  std::mutex retired_lock_;
  std::vector<Worker> retired_;
};

}  // namespace mero::usb
