// USB bridging wiring: the one bridge manager of the process and the USB list watcher of each
// server connection.

#include "logging/logger.h"
#include "main/agent_services_impl.h"
#include "mero_usb/manager/bridge_manager.h"
#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/manager/usb_list_watcher.h"

namespace mero {

struct UsbServicesState {
  usb::BridgeManager bridges;
};

RealAgentServices::RealAgentServices() : usb_(std::make_unique<UsbServicesState>()) {}
RealAgentServices::~RealAgentServices() = default;

std::vector<std::string> RealAgentServices::usb_capabilities() { return usb_->bridges.usb_capabilities(); }

void RealAgentServices::start_usb_list_watcher(const SessionFlags& flags, const ServerWriterRef& writer) {
  // A thread of the session: it ends with its connection (session_alive false), and the session's
  // stop request cuts its pause short.
  flags.threads->start("USB list watcher", [alive = flags.session_alive, refresh = flags.usb_list_requested,
                                            writer](std::stop_token stop) {
    usb::UsbListWatcherIo io;
    io.list = [] { return usb::list_usb_devices(); };
    io.send = [&writer](const std::string& message) { return send_json_text(*writer, message).ok(); };
    StoppableClock clock(system_clock(), stop);
    usb::run_usb_list_watcher([&] { return alive->load() && !stop.stop_requested(); }, *refresh, io, clock);
  });
}

void RealAgentServices::usb_bind(const usb::UsbBindParams& params, const ServerWriterRef& writer) {
  usb_->bridges.bind(params, writer);
}

void RealAgentServices::usb_unbind(const std::string& bridge_id) { usb_->bridges.unbind(bridge_id); }

void RealAgentServices::stop_all_bridges() { usb_->bridges.stop_all(); }

}  // namespace mero
