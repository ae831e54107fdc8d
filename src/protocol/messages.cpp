#include "protocol/messages.h"

#include <boost/beast/core/detail/base64.hpp>

#include "util/json_text.h"

namespace mero {

HelloMessage server_hello(std::string model, std::string id, std::string lan, int32_t w, int32_t h,
                          std::vector<std::string> usb_capabilities) {
  HelloMessage m;
  m.model = std::move(model);
  m.id = std::move(id);
  m.lan = std::move(lan);
  m.w = w;
  m.h = h;
  m.usb_capabilities = std::move(usb_capabilities);
  return m;
}

HelloMessage hub_hello(std::string model, std::string id, std::string lan, int32_t w, int32_t h) {
  HelloMessage m = server_hello(std::move(model), std::move(id), std::move(lan), w, h, {});
  m.can_touch = m.can_install = m.can_scan = m.can_usb = false;
  return m;
}

std::string hello_json(const HelloMessage& hello) {
  OrderedJson j;
  j["hello"] = 1;
  j["os"] = "windows";
  j["model"] = hello.model;
  j["id"] = hello.id;
  j["android"] = "";
  j["version"] = "10.0";
  j["lan"] = hello.lan;
  j["w"] = hello.w;
  j["h"] = hello.h;
  j["canTouch"] = hello.can_touch;
  j["canInstall"] = hello.can_install;
  j["canStream"] = hello.can_stream;
  j["canScan"] = hello.can_scan;
  j["agentVersion"] = AGENT_VERSION;
  j["canUsb"] = hello.can_usb;
  j["usbCapabilities"] = hello.usb_capabilities;
  return to_compact_json(j);
}

std::string pong_message() {
  OrderedJson j;
  j["pong"] = "here";
  j["detail"] = "";
  return to_compact_json(j);
}

std::string shot_message(std::span<const uint8_t> jpeg_bytes) {
  // Written directly: the image can be megabytes and needs no escaping.
  std::string out = "{\"shot\":\"";
  out += base64_encode(jpeg_bytes);
  out += "\",\"mime\":\"image/jpeg\"}";
  return out;
}

std::string busy_message(std::string_view message_key, std::string_view detail) {
  Json j = Json::object();
  j["detail"] = std::string(detail);
  j[std::string(message_key)] = "busy";
  return to_compact_json(j);
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  // Beast's encoder (standard alphabet, padded): header-only, so every platform build has it.
  namespace base64 = boost::beast::detail::base64;
  std::string out(base64::encoded_size(bytes.size()), '\0');
  if (bytes.empty()) return out;
  out.resize(base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

}  // namespace mero
