// USB bridging wiring: the one bridge manager of the process and the USB list watcher of each
// server connection.
#include <cstdlib>
#include <list>
#include <thread>

#include "logging/logger.h"
#include "main/agent_services_impl.h"
#include "mero_usb/manager/bridge_manager.h"
#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/manager/usb_list_watcher.h"

namespace mero {

struct UsbServicesState {
  usb::BridgeManager bridges;

  // Watchers end with their connection (session_alive false) or when this state goes.
  std::atomic<bool> shutting_down{false};
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex watchers_lock;
  std::list<Watcher> watchers;

  ~UsbServicesState() {
    shutting_down.store(true);
    std::lock_guard lock(watchers_lock);
    for (auto& w : watchers) w.thread.join();
  }

  // Joins the watchers of earlier connections that have ended.
  void reap_watchers() {
    std::lock_guard lock(watchers_lock);
    for (auto it = watchers.begin(); it != watchers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = watchers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

RealAgentServices::RealAgentServices() : usb_(std::make_unique<UsbServicesState>()) {}
RealAgentServices::~RealAgentServices() = default;

std::vector<std::string> RealAgentServices::usb_capabilities() { return usb_->bridges.usb_capabilities(); }

void RealAgentServices::start_usb_list_watcher(const SessionFlags& flags, const ServerWriterRef& writer) {
  usb_->reap_watchers();
  UsbServicesState* state = usb_.get();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [state, done, alive = flags.session_alive, refresh = flags.usb_list_requested, writer] {
    usb::UsbListWatcherIo io;
    io.list = [] { return usb::list_usb_devices(); };
    io.send = [&writer](const std::string& message) { return send_json_text(*writer, message).ok(); };
    usb::run_usb_list_watcher([&] { return alive->load() && !state->shutting_down.load(); }, *refresh, io,
                              system_clock());
    done->store(true);
  };
  std::lock_guard lock(usb_->watchers_lock);
  try {
    usb_->watchers.push_back(UsbServicesState::Watcher{std::thread(std::move(body)), done});
  } catch (const std::exception& e) {
    MERO_LOG_ERROR(log::targets::AGENT, "Could not start the USB list watcher: {}", e.what());
    std::abort();
  }
}

void RealAgentServices::usb_bind(const usb::UsbBindParams& params, const ServerWriterRef& writer) {
  usb_->bridges.bind(params, writer);
}

void RealAgentServices::usb_unbind(const std::string& bridge_id) { usb_->bridges.unbind(bridge_id); }

void RealAgentServices::stop_all_bridges() { usb_->bridges.stop_all(); }

}  // namespace mero
