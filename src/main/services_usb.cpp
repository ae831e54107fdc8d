// USB bridging wiring.
#include "main/agent_services_impl.h"

namespace mero {

struct UsbServicesState {};

RealAgentServices::RealAgentServices() : usb_(std::make_unique<UsbServicesState>()) {}
RealAgentServices::~RealAgentServices() = default;

std::vector<std::string> RealAgentServices::usb_capabilities() { return {}; }

void RealAgentServices::start_usb_list_watcher(const SessionFlags&, const ServerWriterRef&) {}
void RealAgentServices::usb_bind(const usb::UsbBindParams&, const ServerWriterRef&) {}
void RealAgentServices::usb_unbind(const std::string&) {}
void RealAgentServices::stop_all_bridges() {}

}  // namespace mero
