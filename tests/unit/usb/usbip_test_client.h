// A small USB/IP client for tests: speaks the client side of the protocol on one TCP stream
// (a relay connection or a proxy's local port) and hands back what the other side answered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "mero_usb/usbip/usbip_records.h"

namespace mero::usb::test_support {

struct UrbReply {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  int32_t status = 0;
  uint32_t actual_length = 0;
  std::vector<uint8_t> data;
};

struct SubmitRequest {
  uint32_t seqnum = 1;
  uint32_t direction = usbip::USBIP_DIR_OUT;
  uint32_t ep = 0;
  uint32_t transfer_buffer_length = 0;
  std::array<uint8_t, 8> setup{};
  std::vector<uint8_t> out;  // sent after the header
  uint32_t number_of_packets = 0;
  uint32_t transfer_flags = 0;
};

// What a kernel client learns while it enumerates an imported device.
struct Enumeration {
  std::vector<uint8_t> device_descriptor;         // 18 bytes
  std::vector<uint8_t> configuration_descriptor;  // the whole of configuration 1
  std::string product;                            // from its string descriptor, if any
  int32_t set_configuration_status = 0;
  std::string failure;  // empty when every step was answered as a real device answers
};

// The 8 setup bytes with wValue, wIndex, wLength little-endian.
std::array<uint8_t, 8> setup_bytes(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                   uint16_t length);
std::vector<uint8_t> submit_header(const SubmitRequest& r);
// CMD_UNLINK of the URB `victim`, as the unlink numbered `seqnum`.
std::vector<uint8_t> unlink_header(uint32_t seqnum, uint32_t victim);

class UsbipTestClient {
 public:
  explicit UsbipTestClient(net::TcpStream stream);

  net::TcpStream& stream() { return stream_; }
  void send(const std::vector<uint8_t>& bytes);

  // The whole OP_REP_DEVLIST (its length taken from the interface count); empty on failure.
  std::vector<uint8_t> devlist();
  // The import reply: 8 bytes, plus the 312-byte record when the status is 0.
  std::vector<uint8_t> import(const std::string& busid);
  std::optional<UrbReply> submit(const SubmitRequest& r);
  std::optional<UrbReply> unlink(uint32_t seqnum, uint32_t victim);
  // Reads one RET_SUBMIT or RET_UNLINK (IN data follows a RET_SUBMIT when asked for IN).
  std::optional<UrbReply> read_reply(bool in);

  // As a kernel client works: URBs sent without waiting, answers read in whatever order they
  // come (whether IN data follows is known from the URB sent under that seqnum).
  void send_submit(const SubmitRequest& r);
  void send_unlink(uint32_t seqnum, uint32_t victim);
  std::optional<UrbReply> next_reply();
  // Sequence numbers sent and not yet answered.
  std::size_t outstanding() const { return in_flight_.size(); }
  // The kernel's first steps on an imported device: device descriptor (64 bytes asked, then
  // 18), configuration descriptor (9 bytes, then all), the product string, SET_CONFIGURATION
  // of configuration 1. Seqnums from first_seqnum on.
  Enumeration enumerate(uint32_t first_seqnum = 1);
  // True when the other side ended the stream (or nothing came within the wait).
  bool ended(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  bool read(std::vector<uint8_t>& out, std::size_t n);
  net::TcpStream stream_;
  std::map<uint32_t, bool> in_flight_;    // seqnum -> IN
  std::map<uint32_t, uint32_t> victims_;  // unlink seqnum -> the seqnum it unlinks
};

}  // namespace mero::usb::test_support
