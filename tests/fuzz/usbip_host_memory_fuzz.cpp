// The usbip-host's protocol handling without sockets or threads: the input is the remote peer's
// USB/IP stream (device list and import requests, URB headers with their data, unlinks), read
// from memory by the same code that reads the relay, against the fake loopback device with
// inline completions; the answers are kept in memory and must stay well-formed. IN endpoints
// answer after a short scripted silence on a clock that moves with every look, so URBs are in
// flight when unlinks and the end of the stream come.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "mero_usb/fakes/fake_usb_access.h"
#include "mero_usb/usbip/usbip_host_connection.h"
#include "mero_usb/usbip/usbip_records.h"

namespace {

using namespace std::chrono_literals;
using namespace mero;
using namespace mero::usb;
using namespace mero::usb::usbip;

// Each look at the time moves it on by a millisecond.
class TickingClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_ += 1ms; }
  int64_t unix_seconds() override { return 1'700'000'000; }
  void sleep_for(std::chrono::milliseconds d) override { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

class MemoryInput final : public UsbipInput {
 public:
  MemoryInput(std::span<const uint8_t> data, FakeUsbDevice& device) : data_(data), device_(device) {}
  Read read_exact(std::span<uint8_t> out) override {
    if (data_.size() - at_ < out.size()) {
      at_ = data_.size();
      return Read::Ended;
    }
    std::memcpy(out.data(), data_.data() + at_, out.size());
    at_ += out.size();
    return Read::Done;
  }
  std::string end_reason() const override { return "end of input"; }
  // While the host holds off reading, time passes on the device.
  bool ended_meanwhile() override {
    device_.tick();
    return false;
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t at_ = 0;
  FakeUsbDevice& device_;
};

// Checks the answers as a client reads them: whole headers, IN data exactly as announced.
void check_answers(const std::vector<std::vector<uint8_t>>& messages) {
  for (const auto& m : messages) {
    if (m.size() < OP_HEADER_SIZE) __builtin_trap();
    const auto op = parse_op_header(m);
    if (op->version == USBIP_VERSION && (op->code == OP_REP_DEVLIST || op->code == OP_REP_IMPORT)) continue;
    const auto urb = parse_urb_header(m);
    if (!urb) __builtin_trap();
    if (urb->command == USBIP_RET_SUBMIT) {
      const uint32_t actual = (static_cast<uint32_t>(m[24]) << 24) | (static_cast<uint32_t>(m[25]) << 16) |
                              (static_cast<uint32_t>(m[26]) << 8) | m[27];
      if (m.size() != URB_HEADER_SIZE && m.size() != URB_HEADER_SIZE + actual) __builtin_trap();
    } else if (urb->command != USBIP_RET_UNLINK || m.size() != URB_HEADER_SIZE) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TickingClock clock;
  UsbDeviceFacts facts;
  facts.vendor_id = 0x1209;
  facts.product_id = 0x0001;
  facts.bus_text = "1";
  facts.address = 1;
  auto spec = fake_loopback_device(facts);
  spec.inline_completions = true;
  spec.clock = &clock;
  for (const uint8_t ep : {FAKE_BULK_IN, FAKE_INTERRUPT_IN, uint8_t{0x83}}) {
    spec.in_scripts[ep] = FakeInScript{{{{1, 2, 3}, 3ms}, {std::vector<uint8_t>(700, 9), 0ms}}, true};
  }
  FakeUsbAccess devices;
  auto device = devices.add(spec);

  BridgeContext bridge;
  bridge.params.bridge_id = "fz";
  bridge.params.role = "host";
  bridge.params.mode = "usbip";
  bridge.params.device_id = "1-1";
  bridge.sink = std::make_shared<const StatusSink>([](const BridgeStatus&) {});
  bridge.clock = &clock;
  UsbipHostLimits limits;
  limits.retry_pause = 0ms;
  limits.room_poll = 0ms;
  limits.session.control_timeout = 5ms;

  MemoryInput input(std::span<const uint8_t>(data, size), *device);
  UsbipMemorySink answers;
  UsbipHostConnection(bridge, devices, input, answers, limits).serve();
  check_answers(answers.take());
  if (device->open_handles() != 0 || device->pending_transfers() != 0) __builtin_trap();  // all given back
  return 0;
}
