// Screen, stream and input wiring.
#include "identity/identity.h"
#include "logging/logger.h"
#include "main/agent_services_impl.h"

namespace mero {

VirtualDesk RealAgentServices::desk() { return VirtualDesk{}; }

std::string RealAgentServices::lan_address() { return mero::lan_address(); }

Result<std::vector<uint8_t>> RealAgentServices::take_screenshot(uint32_t) {
  return fail("screen capture is not available in this build");
}

void RealAgentServices::start_stream(const StreamRequest&, const SessionFlags&, const ServerWriterRef&) {
  MERO_LOG_WARN(log::targets::AGENT, "Screen streaming is not available in this build");
}

std::string RealAgentServices::tap(int32_t, int32_t, const std::optional<std::string>&) {
  return "input injection is not available in this build";
}

std::string RealAgentServices::swipe(int32_t, int32_t, int32_t, int32_t) {
  return "input injection is not available in this build";
}

void RealAgentServices::type_text(const std::string&) {}
void RealAgentServices::press_key(const std::string&) {}
void RealAgentServices::scroll(int32_t) {}

}  // namespace mero
