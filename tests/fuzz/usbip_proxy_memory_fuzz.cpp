// The usbip-proxy-client's readers and writers without sockets or threads: the input is split
// into a local client's first bytes (read by the same request reader the proxy uses) and a
// "usb_bind" request as the server sends it (whose "usbMeta" the proxy describes). A device
// list must come out exactly as long as its record announces; an import must pass its 40 bytes
// on unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "mero_usb/manager/usb_records.h"
#include "protocol/strict_json.h"
#include "mero_usb/usbip/usbip_host_connection.h"
#include "mero_usb/usbip/usbip_records.h"

namespace {

using namespace mero::usb;
using namespace mero::usb::usbip;

class MemoryInput final : public UsbipInput {
 public:
  explicit MemoryInput(std::span<const uint8_t> data) : data_(data) {}
  Read read_exact(std::span<uint8_t> out) override {
    if (data_.size() - at_ < out.size()) return Read::Ended;
    std::memcpy(out.data(), data_.data() + at_, out.size());
    at_ += out.size();
    return Read::Done;
  }
  std::string end_reason() const override { return "end of input"; }

 private:
  std::span<const uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const std::span<const uint8_t> client(data + 1, split);
  const std::string_view bind(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);

  UsbBindParams params;
  params.device_id = "1-1";
  if (auto json = mero::parse_strict_json(bind); json && json->is_object()) {
    if (auto parsed = parse_usb_bind_params(*json)) params = std::move(parsed).value();
  }
  const UsbDeviceInfo description = exported_description(params);

  MemoryInput input(client);
  const LocalRequest request = read_local_request(input);
  if (request.kind == LocalRequest::Kind::DeviceList) {
    const auto reply = devlist_reply(description);
    const std::size_t entries = reply.at(OP_HEADER_SIZE + 4 + 311);
    if (reply.size() != OP_HEADER_SIZE + 4 + DEVICE_RECORD_SIZE + 4 * entries) __builtin_trap();
    if (import_reply(description).size() != OP_HEADER_SIZE + DEVICE_RECORD_SIZE) __builtin_trap();
  } else if (request.kind == LocalRequest::Kind::Import) {
    if (client.size() < request.bytes.size() ||
        std::memcmp(client.data(), request.bytes.data(), request.bytes.size()) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
