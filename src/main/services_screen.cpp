// Screen, stream and input wiring.
#include "identity/identity.h"
#include "input/remote_input.h"
#include "main/agent_services_impl.h"
#include "screenshot/screenshot.h"
#include "stream/server_sink.h"
#include "stream/stream_worker.h"

namespace mero {

VirtualDesk RealAgentServices::desk() { return virtual_desk(); }

std::string RealAgentServices::lan_address() { return mero::lan_address(); }

Result<std::vector<uint8_t>> RealAgentServices::take_screenshot(uint32_t requested_width) {
  return mero::take_screenshot(requested_width);
}

void RealAgentServices::start_stream(const StreamRequest& request, const SessionFlags& flags,
                                     const ServerWriterRef& writer) {
  StreamSettings settings;
  settings.width = request.width;
  settings.bitrate = request.bitrate;
  settings.codec = request.jpeg ? StreamCodec::Jpeg : StreamCodec::H264;
  StreamEnvironment env;
  env.owner = flags.threads.get();
  mero::start_stream(settings, StreamControl{flags.stream_running, flags.keyframe_requested}, server_sink(writer),
                     std::move(env));
}

std::string RealAgentServices::tap(int32_t x, int32_t y, const std::optional<std::string>& button) {
  const VirtualDesk desk = virtual_desk();
  const auto injector = input::open_input_injector();
  return input::tap(x, y, button, desk, *injector, system_clock());
}

std::string RealAgentServices::swipe(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  const VirtualDesk desk = virtual_desk();
  const auto injector = input::open_input_injector();
  return input::swipe(x1, y1, x2, y2, desk, *injector, system_clock());
}

void RealAgentServices::type_text(const std::string& text) {
  const auto injector = input::open_input_injector();
  input::type_text(text, *injector, system_clock());
}

void RealAgentServices::press_key(const std::string& name) {
  const auto injector = input::open_input_injector();
  input::press_key(name, *injector);
}

void RealAgentServices::scroll(int32_t amount) {
  const auto injector = input::open_input_injector();
  input::scroll(amount, *injector);
}

}  // namespace mero
