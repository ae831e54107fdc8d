// The registry of the running bridges of the current server connection, behind "usb_bind" and
// "usb_unbind": one worker thread per bridge, owned by its registry entry, each with its stop
// source, byte counters and status sink.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

  // Starts a bridge and returns; results come only as status reports through the sink. A bridge
  // with the same id is stopped first, as by unbind, so that its "stopped" comes before the new
  // bridge's first report and a new client bridge gets the same localPort. After its "stopped" a
  // bridge reports nothing more: every thread of it has ended by then.
  void bind(const UsbBindParams& params, StatusSink sink);
  // The same, reporting as "usbStatus" messages on the server connection of writer.
  void bind(const UsbBindParams& params, const ServerWriterRef& writer);
  // Stops the bridge and returns once every thread of it has ended (a stop wakes every wait of a
  // bridge at once, but for a relay connect in progress and a transfer or tool run that cannot be
  // cut short); an unknown id does nothing.
  void unbind(const std::string& bridge_id);
  // Asks every bridge to stop, then waits until every thread of each has ended.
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
    std::stop_source stop;
    std::jthread thread;
  };
  struct Entry {
    std::string mode, role, device_id;
    Worker worker;
  };

  // Asks each to stop first, then joins them in turn.
  static void stop_and_join(std::vector<Worker> workers);
  void run_worker(const BridgeContext& bridge) const;

  BridgeManagerConfig config_;
  std::shared_ptr<const std::function<bool()>> vhci_probe_;

  mutable std::mutex registry_lock_;
  std::map<std::string, Entry> registry_;
};

}  // namespace mero::usb
