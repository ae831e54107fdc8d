#include "protocol/messages.h"

#include <openssl/evp.h>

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
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock takes an int length: encode in chunks that are whole 3-byte groups.
  constexpr std::size_t CHUNK = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t off = 0; off < bytes.size(); off += CHUNK) {
    const std::size_t n = std::min(CHUNK, bytes.size() - off);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + off, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace mero
