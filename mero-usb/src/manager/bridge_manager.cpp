/*
 * Keeps one worker thread per bridge id in a registry, each running the kind matched by its
 * lower-cased mode and role. Bind stops any bridge with the same id before starting the new
 * thread. Stopped workers move to a retired list and are joined only once their Completion is set,
 * so bind and unbind never block on a worker that is still ending, apart from the bounded listener
 * wait. Every sink is wrapped so that nothing follows "stopped", and stop_all, also run by the
 * destructor, stops and joins every worker, registered or retired.
 */
#include "mero_usb/manager/bridge_manager.h"

#include <cstdlib>

#include "logging/logger.h"
#include "mero_usb/manager/attach_tool.h"
#include "mero_usb/manager/server_status_sink.h"

namespace mero::usb {
namespace {

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    // ASCII only: bytes outside A–Z, UTF-8 sequences included, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// The kinds that listen on a local port the server chose ("localPort"): every client kind.
bool listens_locally(const std::string& mode, const std::string& role) {
  const std::string m = ascii_lower(mode);
  // Compared case-insensitively, so role "Client" with mode "RAW" counts.
  return ascii_lower(role) == "client" && (m == "raw" || m == "serial" || m == "usbip");
}

// Drops every report after "stopped": connection threads that a stopped bridge let go may still
// end later (a relay connect that fails up to its time-out afterwards), and the server would
// take their report for one of the next bridge with the same id.
StatusSink silent_after_stopped(StatusSink sink) {
  struct State {
    std::mutex lock;
    bool stopped = false;
  };
  auto state = std::make_shared<State>();
  return [sink = std::move(sink), state](const BridgeStatus& status) {
    // Held while the report goes out, so that no report can overtake "stopped".
    std::lock_guard guard(state->lock);
    if (state->stopped) return;
    // The "stopped" report itself still goes out; only the reports after it are dropped.
    if (status.state == "stopped") state->stopped = true;
    sink(status);
  };
}

}  // namespace

BridgeManager::BridgeManager(BridgeManagerConfig config) : config_(std::move(config)) {
  // One probe is shared by every bridge of this manager, and it captures its own copy of the
  // locator.
  vhci_probe_ = std::make_shared<const std::function<bool()>>(
      [locator = config_.attach_tool] { return usb::attach_tool_present(locator); });
}

BridgeManager::~BridgeManager() { stop_all(); }

void BridgeManager::bind(const UsbBindParams& params, const ServerWriterRef& writer) {
  // Wraps the writer as a sink and then takes the same path as the sink overload.
  bind(params, server_status_sink(writer));
}

void BridgeManager::Completion::set() {
  {
    std::lock_guard guard(lock_);
    done_ = true;
  }
  // Notifies after releasing the lock; waiters recheck done_ under it.
  changed_.notify_all();
}

bool BridgeManager::Completion::is_set() {
  std::lock_guard guard(lock_);
  return done_;
}

void BridgeManager::Completion::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  // Returns at the limit or once done_ is set, whichever comes first; the predicate guards against
  // spurious wakeups.
  changed_.wait_for(guard, limit, [this] { return done_; });
}

void BridgeManager::bind(const UsbBindParams& params, StatusSink sink) {
  // The old bridge with this id is stopped first, so that a client bridge can free its local port
  // for the new one.
  stop_bridge(params.bridge_id, /*wait_for_listener=*/true);

  BridgeContext bridge;
  bridge.params = params;
  bridge.sink = std::make_shared<const StatusSink>(silent_after_stopped(std::move(sink)));
  bridge.vhci_probe = vhci_probe_;
  bridge.clock = config_.clock;

  Worker worker;
  worker.stop = bridge.stop;
  worker.finished = std::make_shared<Completion>();
  try {
    // The thread gets its own copy of the context, but the stop flag and counters are shared
    // through pointers, so setting the Worker's stop flag reaches the running bridge.
    worker.thread = std::thread([this, bridge, finished = worker.finished] {
      run_worker(bridge);
      // Also set when the kind is unknown, since run_worker then simply returns.
      finished->set();
    });
  } catch (const std::exception& e) {
    // Without threads the agent cannot go on.
    MERO_LOG_ERROR(log::targets::USB_MANAGER, "Could not start a bridge thread: {}", e.what());
    std::abort();
  }

  std::optional<Worker> replaced;
  {
    std::lock_guard lock(registry_lock_);
    auto& entry = registry_[params.bridge_id];
    // Another bind for the same id may have registered between the stop above and this point; its
    // worker is displaced and stopped rather than lost.
    if (entry.worker.thread.joinable()) replaced = std::move(entry.worker);  // a bind that raced this one
    entry = Entry{params.mode, params.role, params.device_id, std::move(worker)};
  }
  if (replaced) {
    replaced->stop->store(true);
    // Retired outside the registry lock and joined later by join_finished_retired.
    retire(std::move(*replaced));
  }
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
  // An unknown pair ends the worker without any status report.
  MERO_LOG_WARN(log::targets::USB_MANAGER, "Unknown usb_bind mode/role: {}/{}", mode, role);
}

void BridgeManager::unbind(const std::string& bridge_id) {
  stop_bridge(bridge_id, /*wait_for_listener=*/false);
}

void BridgeManager::stop_bridge(const std::string& bridge_id, bool wait_for_listener) {
  std::optional<Entry> taken;
  {
    std::lock_guard lock(registry_lock_);
    if (auto it = registry_.find(bridge_id); it != registry_.end()) {
      taken = std::move(it->second);
      registry_.erase(it);
    }
  }
  if (taken) {
    taken->worker.stop->store(true);
    if (wait_for_listener && listens_locally(taken->mode, taken->role)) {
      // Waits at most REBIND_LISTENER_WAIT (1000 ms) and goes on either way.
      taken->worker.finished->wait_for(REBIND_LISTENER_WAIT);
    }
    retire(std::move(taken->worker));
  }
  // Runs even for an unknown id, joining any retired worker that has ended meanwhile.
  join_finished_retired();
}

void BridgeManager::retire(Worker worker) {
  std::lock_guard lock(retired_lock_);
  retired_.push_back(std::move(worker));
}

void BridgeManager::join_finished_retired() {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(retired_lock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->finished->is_set()) {
        finished.push_back(std::move(*it));
        // The joins happen after the lock is released, and each of these threads has already set
        // its Completion.
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) join(w.thread);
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
  // Every flag is set before any join, so the workers wind down together rather than one after
  // another.
  for (auto& w : all) w.stop->store(true);
  for (auto& w : all) join(w.thread);
}

std::vector<std::string> BridgeManager::usb_capabilities() const {
  std::vector<std::string> out = {"usbip-host", "serial-host", "raw-host", "raw-client", "serial-tcp-client",
                                  "usbip-proxy-client"};
  // Probed anew at each call rather than cached.
  if (usb::attach_possible(config_.attach_tool)) out.push_back("windows-vhci");  // tool and driver
  return out;
}

bool BridgeManager::attach_tool_present() const { return usb::attach_tool_present(config_.attach_tool); }

std::optional<std::string> BridgeManager::find_attach_tool() const { return usb::find_attach_tool(config_.attach_tool); }

std::vector<std::string> BridgeManager::bridge_ids() const {
  std::lock_guard lock(registry_lock_);
  std::vector<std::string> ids;
  // In the map's order, which is sorted by id.
  for (const auto& [id, entry] : registry_) ids.push_back(id);
  return ids;
}

}  // namespace mero::usb
