// The registry of the running bridges of the current server connection, behind "usb_bind" and
// "usb_unbind": one worker thread per bridge, each with its stop flag, byte counters and
// status sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mero_usb/manager/bridge_context.h"
#include "mero_usb/manager/bridge_kinds.h"
#include "mero_usb/manager/attach_tool.h"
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
  static constexpr std::chrono::milliseconds REBIND_LISTENER_WAIT{1000};

  explicit BridgeManager(BridgeManagerConfig config = {});
  // Stops every bridge and waits for it.
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // Starts a bridge (replacing one with the same id) and returns; results come only as status
  // reports through the sink. A replaced client bridge (raw, serial or USB/IP client) is first
  // given up to REBIND_LISTENER_WAIT to close its local listener, so that the new one gets the
  // same localPort. After its "stopped" a bridge reports nothing more.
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
  // Set once a worker thread has done its work (a client bridge has closed its listener then).
  class Completion {
   public:
    void set();
    bool is_set();
    void wait_for(std::chrono::milliseconds limit);

   private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<Completion> finished;
  };
  struct Entry {
    std::string mode, role, device_id;
    Worker worker;
  };

  // Takes the bridge out of the registry and tells it to stop; with wait_for_listener, a client
  // bridge's worker is given a little time to end first.
  void stop_bridge(const std::string& bridge_id, bool wait_for_listener);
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
