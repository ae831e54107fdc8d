// The registry of the running bridges of the current server connection, behind "usb_bind" and
// "usb_unbind": one worker thread per bridge, each with its stop source, byte counters and status
// sink. The manager owns every worker thread: a running bridge's through its registry entry, an
// unbound one's until it has ended and is joined.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
  explicit BridgeManager(BridgeManagerConfig config = {});
  // Stops every bridge and waits for it.
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // Starts a bridge and returns without waiting; results come only as status reports through the
  // sink. A bridge with the same id is asked to stop, as by unbind, and the new bridge's worker
  // waits for it to end before it starts: the old "stopped" comes before the new bridge's first
  // report, and a new client bridge gets the same localPort. A bridge reports "stopped" only once
  // every thread it started has ended, and nothing after it.
  void bind(const UsbBindParams& params, StatusSink sink);
  // The same, reporting as "usbStatus" messages on the server connection of writer.
  void bind(const UsbBindParams& params, const ServerWriterRef& writer);
  // Asks the bridge to stop and returns at once (it runs on the command loop); an unknown id does
  // nothing. The bridge's worker is joined later: by a bind or unbind after it has ended, or by
  // stop_all.
  void unbind(const std::string& bridge_id);
  // Asks every bridge, running or unbound, to stop, then waits until every thread of each has
  // ended.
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
    // Set by the thread as the last thing it does: joining it then does not wait.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  struct Entry {
    std::string mode, role, device_id;
    Worker worker;
  };

  // Asks each to stop first, then joins them in turn.
  static void stop_and_join(std::vector<Worker> workers);
  // Asks the worker to stop and keeps it until it has ended.
  void retire(Worker worker);
  // Joins the retired workers that have ended.
  void reap_retired();
  void run_worker(const BridgeContext& bridge) const;

  BridgeManagerConfig config_;
  std::shared_ptr<const std::function<bool()>> vhci_probe_;

  mutable std::mutex registry_lock_;
  std::map<std::string, Entry> registry_;

  // Unbound bridges whose worker may still run. A replaced bridge is not here: the worker of the
  // bridge that replaced it owns it and joins it before it starts.
  std::mutex retired_lock_;
  std::vector<Worker> retired_;
};

}  // namespace mero::usb
