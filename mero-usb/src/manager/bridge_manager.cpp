#include "mero_usb/manager/bridge_manager.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "logging/logger.h"
#include "mero_usb/manager/attach_tool.h"
#include "mero_usb/manager/server_status_sink.h"

namespace mero::usb {
namespace {

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

BridgeManager::BridgeManager(BridgeManagerConfig config) : config_(std::move(config)) {
  vhci_probe_ = std::make_shared<const std::function<bool()>>(
      [locator = config_.attach_tool] { return usb::attach_tool_present(locator); });
}

BridgeManager::~BridgeManager() { stop_all(); }

void BridgeManager::bind(const UsbBindParams& params, const ServerWriterRef& writer) {
  bind(params, server_status_sink(writer));
}

void BridgeManager::bind(const UsbBindParams& params, StatusSink sink) {
  reap_retired();
  // A bridge with this id is replaced: asked to stop here and waited for by the new worker, so
  // that the command loop goes on at once and the old bridge's listener is closed before the new
  // one opens its own.
  std::optional<Worker> predecessor;
  {
    std::lock_guard lock(registry_lock_);
    if (auto it = registry_.find(params.bridge_id); it != registry_.end()) {
      predecessor = std::move(it->second.worker);
      registry_.erase(it);
    }
  }
  if (predecessor) predecessor->stop.request_stop();

  BridgeContext bridge;
  bridge.params = params;
  bridge.sink = std::make_shared<const StatusSink>(std::move(sink));
  bridge.vhci_probe = vhci_probe_;
  bridge.clock = config_.clock;

  Worker worker;
  worker.stop = bridge.stop;
  try {
    worker.thread = std::jthread(
        [this, bridge, ended = worker.ended, predecessor = std::move(predecessor)]() mutable {
          if (predecessor) {
            predecessor->thread.join();
            predecessor.reset();
          }
          run_worker(bridge);
          ended->store(true);
        });
  } catch (const std::exception& e) {
    // Without threads the agent cannot go on.
    MERO_LOG_ERROR(log::targets::USB_MANAGER, "Could not start a bridge thread: {}", e.what());
    std::abort();
  }

  std::optional<Worker> raced;
  {
    std::lock_guard lock(registry_lock_);
    auto& entry = registry_[params.bridge_id];
    if (entry.worker.thread.joinable()) raced = std::move(entry.worker);  // a bind that raced this one
    entry = Entry{params.mode, params.role, params.device_id, std::move(worker)};
  }
  if (raced) retire(std::move(*raced));
}

void BridgeManager::run_worker(const BridgeContext& bridge) const {
  const std::string mode = ascii_lower(bridge.params.mode);
  const std::string role = ascii_lower(bridge.params.role);
  for (const auto& kind : config_.kinds) {
    if (kind.mode == mode && kind.role == role) {
      kind.run(bridge);
      return;
    }
  }
  MERO_LOG_WARN(log::targets::USB_MANAGER, "Unknown usb_bind mode/role: {}/{}", mode, role);
}

void BridgeManager::unbind(const std::string& bridge_id) {
  std::optional<Worker> taken;
  {
    std::lock_guard lock(registry_lock_);
    if (auto it = registry_.find(bridge_id); it != registry_.end()) {
      taken = std::move(it->second.worker);
      registry_.erase(it);
    }
  }
  if (taken) retire(std::move(*taken));
  reap_retired();
}

void BridgeManager::retire(Worker worker) {
  worker.stop.request_stop();
  std::lock_guard lock(retired_lock_);
  retired_.push_back(std::move(worker));
}

void BridgeManager::reap_retired() {
  std::vector<Worker> ended;
  {
    std::lock_guard lock(retired_lock_);
    const auto first_running = std::partition(retired_.begin(), retired_.end(),
                                              [](const Worker& w) { return !w.ended->load(); });
    std::move(first_running, retired_.end(), std::back_inserter(ended));
    retired_.erase(first_running, retired_.end());
  }
  stop_and_join(std::move(ended));  // threads that are ending: no wait to speak of
}

void BridgeManager::stop_all() {
  std::vector<Worker> all;
  {
    std::lock_guard lock(registry_lock_);
    for (auto& [id, entry] : registry_) all.push_back(std::move(entry.worker));
    registry_.clear();
  }
  {
    std::lock_guard lock(retired_lock_);
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  stop_and_join(std::move(all));
}

void BridgeManager::stop_and_join(std::vector<Worker> workers) {
  for (auto& w : workers) w.stop.request_stop();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::vector<std::string> BridgeManager::usb_capabilities() const {
  std::vector<std::string> out = {"usbip-host", "serial-host", "raw-host", "raw-client", "serial-tcp-client",
                                  "usbip-proxy-client"};
  if (usb::attach_possible(config_.attach_tool)) out.push_back("windows-vhci");  // tool and driver
  return out;
}

bool BridgeManager::attach_tool_present() const { return usb::attach_tool_present(config_.attach_tool); }

std::optional<std::string> BridgeManager::find_attach_tool() const { return usb::find_attach_tool(config_.attach_tool); }

std::vector<std::string> BridgeManager::bridge_ids() const {
  std::lock_guard lock(registry_lock_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : registry_) ids.push_back(id);
  return ids;
}

}  // namespace mero::usb
