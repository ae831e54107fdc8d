// A TCP stream as the USB/IP readers' input: the host's relay connection, or a local client's
// connection to the proxy. The reader's read wait makes the waits. Bytes taken early, while
// looking for the stream's end, wait in front of the reader's own; they are read by offset.
#pragma once

#include <vector>

#include "mero_usb/relay_client/stream_reader.h"
#include "mero_usb/usbip/usbip_host_connection.h"

namespace mero::usb::usbip {

class StreamInput final : public UsbipInput {
 public:
  explicit StreamInput(StreamReader& reader) : reader_(reader) {}

  Read read_exact(std::span<uint8_t> out) override;
  std::string end_reason() const override { return reason_; }
  bool ended_meanwhile() override;

 private:
  static constexpr std::size_t MAX_EARLY = 1u << 20;
  void take_early(std::size_t n);

  StreamReader& reader_;
  std::vector<uint8_t> early_;
  std::size_t early_at_ = 0;  // first byte of early_ not yet read
  std::string reason_;
};

}  // namespace mero::usb::usbip
