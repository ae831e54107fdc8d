/*
 * A blocking USB/IP client for tests that writes requests to a TcpStream and reads the answers
 * back whole, with a 10-second read timeout. submit and unlink send one request and read its reply
 * at once. send_submit and send_unlink only send, recording each seqnum's direction in in_flight_
 * and each unlink's victim in victims_. next_reply reads replies in any order and uses those maps
 * to know whether data follows a RET_SUBMIT header. enumerate drives the device through
 * GET_DESCRIPTOR and SET_CONFIGURATION the way a host would.
 */
#include "usbip_test_client.h"

namespace mero::usb::test_support {

using namespace usbip;

namespace {

// Reads four bytes starting at `at` as a big-endian value, with no bounds check, so the caller
// must hold at least at + 4 bytes.
uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

// The setup packet's 16-bit fields are little-endian, low byte first, so value 0x0100 becomes the
// bytes 00 01.
std::array<uint8_t, 8> setup_bytes(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                   uint16_t length) {
  return {request_type,
          request,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(index),
          static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8)};
}

// Ten 32-bit fields followed by the 8 setup bytes make a 48-byte header. Any OUT data is appended
// by the caller.
std::vector<uint8_t> submit_header(const SubmitRequest& r) {
  std::vector<uint8_t> h;
  put_u32(h, USBIP_CMD_SUBMIT);
  put_u32(h, r.seqnum);
  put_u32(h, 0x00010002);  // devid
  put_u32(h, r.direction);
  put_u32(h, r.ep);
  put_u32(h, r.transfer_flags);
  put_u32(h, r.transfer_buffer_length);
  put_u32(h, 0);  // start_frame
  put_u32(h, r.number_of_packets);
  put_u32(h, 0);  // interval
  h.insert(h.end(), r.setup.begin(), r.setup.end());
  return h;
}

// The last field carries the seqnum of the submit being cancelled. The direction and endpoint
// fields stay zero.
std::vector<uint8_t> unlink_header(uint32_t seqnum, uint32_t victim) {
  return urb_header({USBIP_CMD_UNLINK, seqnum, 0x00010002 /* devid */, 0, 0, victim});
}

// Failures to set either socket option are ignored.
UsbipTestClient::UsbipTestClient(net::TcpStream stream) : stream_(std::move(stream)) {
  (void)stream_.set_read_timeout(std::chrono::seconds(10));
  (void)stream_.set_nodelay(true);
}

void UsbipTestClient::send(const std::vector<uint8_t>& bytes) { (void)stream_.write_all(bytes); }

// Appends exactly n bytes to out. On end of stream or an error, out is trimmed back to the bytes
// that did arrive and the call returns false.
bool UsbipTestClient::read(std::vector<uint8_t>& out, std::size_t n) {
  const std::size_t start = out.size();
  out.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    auto r = stream_.read_some(std::span(out.data() + start + got, n - got));
    if (!r || *r == 0) {
      out.resize(start + got);
      return false;
    }
    got += *r;
  }
  return true;
}

std::vector<uint8_t> UsbipTestClient::devlist() {
  send(op_request(OP_REQ_DEVLIST));
  std::vector<uint8_t> reply;
  // Expects exactly one device: the op header, a 4-byte device count, then one record.
  if (!read(reply, OP_HEADER_SIZE + 4 + DEVICE_RECORD_SIZE)) return {};
  // The record's last byte, offset 311 of 312, holds the interface count. Each interface entry is
  // 4 bytes.
  const std::size_t interfaces = reply[OP_HEADER_SIZE + 4 + 311];
  if (!read(reply, interfaces * 4)) return {};
  return reply;
}

std::vector<uint8_t> UsbipTestClient::import(const std::string& busid) {
  auto request = op_request(OP_REQ_IMPORT);
  std::vector<uint8_t> id(BUSID_SIZE, 0);
  // At most BUSID_SIZE - 1 bytes are copied, so the field always keeps a terminating zero.
  std::copy(busid.begin(), busid.begin() + static_cast<std::ptrdiff_t>(std::min(busid.size(), BUSID_SIZE - 1)), id.begin());
  request.insert(request.end(), id.begin(), id.end());
  send(request);
  std::vector<uint8_t> reply;
  if (!read(reply, OP_HEADER_SIZE)) return {};
  // A device record follows only when the status at bytes 4 to 8 is zero. A failed import returns
  // the 8-byte header alone.
  if (be32(reply, 4) == 0) read(reply, DEVICE_RECORD_SIZE);
  return reply;
}

std::optional<UrbReply> UsbipTestClient::read_reply(bool in) {
  std::vector<uint8_t> h;
  if (!read(h, URB_HEADER_SIZE)) return std::nullopt;
  UrbReply r;
  r.command = be32(h, 0);
  r.seqnum = be32(h, 4);
  // Status is read as signed, so 0xffffffe0 becomes -32.
  r.status = static_cast<int32_t>(be32(h, 20));
  r.actual_length = be32(h, 24);
  // Only RET_SUBMIT replies to IN transfers carry data. OUT replies carry none, which is why the
  // caller has to supply the direction.
  if (r.command == USBIP_RET_SUBMIT && in && r.actual_length > 0) {
    if (!read(r.data, r.actual_length)) return std::nullopt;
  }
  return r;
}

std::optional<UrbReply> UsbipTestClient::submit(const SubmitRequest& r) {
  auto bytes = submit_header(r);
  bytes.insert(bytes.end(), r.out.begin(), r.out.end());
  send(bytes);
  return read_reply(r.direction == USBIP_DIR_IN);
}

void UsbipTestClient::send_submit(const SubmitRequest& r) {
  auto bytes = submit_header(r);
  bytes.insert(bytes.end(), r.out.begin(), r.out.end());
  // The direction is recorded before sending so that next_reply can decide whether data follows
  // the header.
  in_flight_[r.seqnum] = r.direction == USBIP_DIR_IN;
  send(bytes);
}

void UsbipTestClient::send_unlink(uint32_t seqnum, uint32_t victim) {
  const auto h = unlink_header(seqnum, victim);
  in_flight_[seqnum] = false;
  victims_[seqnum] = victim;
  send(h);
}

std::optional<UrbReply> UsbipTestClient::next_reply() {
  std::vector<uint8_t> h;
  if (!read(h, URB_HEADER_SIZE)) return std::nullopt;
  UrbReply r;
  r.command = be32(h, 0);
  r.seqnum = be32(h, 4);
  r.status = static_cast<int32_t>(be32(h, 20));
  r.actual_length = be32(h, 24);
  const auto it = in_flight_.find(r.seqnum);
  // An unknown seqnum counts as OUT and never reads any data.
  const bool in = it != in_flight_.end() && it->second;
  if (it != in_flight_.end()) in_flight_.erase(it);
  if (const auto victim = victims_.find(r.seqnum); victim != victims_.end()) {
    // Cancelled in flight: the victim gets no answer of its own.
    if (r.command == USBIP_RET_UNLINK && r.status != 0) in_flight_.erase(victim->second);
    victims_.erase(victim);
  }
  if (r.command == USBIP_RET_SUBMIT && in && r.actual_length > 0) {
    if (!read(r.data, r.actual_length)) return std::nullopt;
  }
  return r;
}

Enumeration UsbipTestClient::enumerate(uint32_t seq) {
  Enumeration e;
  // Each call consumes the next seqnum. Any failed or non-zero-status reply stores its message in
  // e.failure.
  const auto get = [&](uint16_t value, uint16_t index, uint16_t length) -> std::optional<UrbReply> {
    SubmitRequest r{seq++, USBIP_DIR_IN, 0, length, setup_bytes(0x80, 6, value, index, length), {}};
    auto reply = submit(r);
    if (!reply || reply->command != USBIP_RET_SUBMIT || reply->status != 0) {
      e.failure = "GET_DESCRIPTOR " + std::to_string(value >> 8) + " failed";
      return std::nullopt;
    }
    return reply;
  };
  // An initial 64-byte read comes before the exact 18-byte device descriptor read.
  const auto first = get(0x0100, 0, 64);
  if (!first) return e;
  const auto device = get(0x0100, 0, 18);
  if (!device || device->data.size() != 18) {
    // An earlier message from get is kept in preference to the length complaint.
    e.failure = e.failure.empty() ? "short device descriptor" : e.failure;
    return e;
  }
  e.device_descriptor = device->data;
  const auto head = get(0x0200, 0, 9);
  if (!head || head->data.size() < 9) {
    e.failure = e.failure.empty() ? "short configuration descriptor" : e.failure;
    return e;
  }
  // The total length of the configuration is little-endian at bytes 2 and 3 of its 9-byte head.
  const uint16_t total = static_cast<uint16_t>(head->data[2] | (head->data[3] << 8));
  const auto whole = get(0x0200, 0, total);
  if (!whole || whole->data.size() != total) {
    e.failure = e.failure.empty() ? "configuration descriptor not whole" : e.failure;
    return e;
  }
  e.configuration_descriptor = whole->data;
  // Byte 15 of the device descriptor is the product string index. Index zero means there is no
  // string.
  if (const uint8_t index = e.device_descriptor[15]; index != 0) {
    if (const auto text = get(static_cast<uint16_t>(0x0300 | index), 0x0409, 255)) {
      // Skips the 2-byte string header and keeps the low byte of each UTF-16 unit.
      for (std::size_t i = 2; i + 1 < text->data.size(); i += 2) e.product.push_back(static_cast<char>(text->data[i]));
    }
  }
  // Byte 5 of the configuration descriptor holds the value that SET_CONFIGURATION selects.
  const uint8_t value = e.configuration_descriptor[5];
  auto set = submit(SubmitRequest{seq++, USBIP_DIR_OUT, 0, 0, setup_bytes(0x00, 9, value, 0, 0), {}});
  if (!set) {
    e.failure = "no answer to SET_CONFIGURATION";
    return e;
  }
  e.set_configuration_status = set->status;
  if (set->status != 0) e.failure = "can't set config #" + std::to_string(value) + ", error " + std::to_string(set->status);
  return e;
}

std::optional<UrbReply> UsbipTestClient::unlink(uint32_t seqnum, uint32_t victim) {
  send(unlink_header(seqnum, victim));
  return read_reply(false);
}

bool UsbipTestClient::ended(std::chrono::milliseconds wait) {
  (void)stream_.set_read_timeout(wait);
  uint8_t b[64];
  auto r = stream_.read_some(b);
  (void)stream_.set_read_timeout(std::chrono::seconds(10));
  // Returns true on end of stream or on any error other than a timeout. If data arrives, it
  // returns false and up to 64 bytes are consumed and lost.
  return !r.ok() ? r.error().kind != net::IoKind::TimedOut && r.error().kind != net::IoKind::WouldBlock : *r == 0;
}

}  // namespace mero::usb::test_support
