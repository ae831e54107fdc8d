#include "usbip_test_client.h"

namespace mero::usb::test_support {

using namespace usbip;

namespace {

uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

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

std::vector<uint8_t> submit_header(const SubmitRequest& r) {
  std::vector<uint8_t> h;
  put_u32(h, USBIP_CMD_SUBMIT);
  put_u32(h, r.seqnum);
  put_u32(h, 0x00010002);  // devid
  put_u32(h, r.direction);
  put_u32(h, r.ep);
  put_u32(h, 0);  // transfer_flags
  put_u32(h, r.transfer_buffer_length);
  put_u32(h, 0);  // start_frame
  put_u32(h, r.number_of_packets);
  put_u32(h, 0);  // interval
  h.insert(h.end(), r.setup.begin(), r.setup.end());
  return h;
}

UsbipTestClient::UsbipTestClient(net::TcpStream stream) : stream_(std::move(stream)) {
  (void)stream_.set_read_timeout(std::chrono::seconds(10));
  (void)stream_.set_nodelay(true);
}

void UsbipTestClient::send(const std::vector<uint8_t>& bytes) { (void)stream_.write_all(bytes); }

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
  if (!read(reply, OP_HEADER_SIZE + 4 + DEVICE_RECORD_SIZE)) return {};
  const std::size_t interfaces = reply[OP_HEADER_SIZE + 4 + 311];
  if (!read(reply, interfaces * 4)) return {};
  return reply;
}

std::vector<uint8_t> UsbipTestClient::import(const std::string& busid) {
  auto request = op_request(OP_REQ_IMPORT);
  std::vector<uint8_t> id(BUSID_SIZE, 0);
  std::copy(busid.begin(), busid.begin() + static_cast<std::ptrdiff_t>(std::min(busid.size(), BUSID_SIZE - 1)), id.begin());
  request.insert(request.end(), id.begin(), id.end());
  send(request);
  std::vector<uint8_t> reply;
  if (!read(reply, OP_HEADER_SIZE)) return {};
  if (be32(reply, 4) == 0) read(reply, DEVICE_RECORD_SIZE);
  return reply;
}

std::optional<UrbReply> UsbipTestClient::read_reply(bool in) {
  std::vector<uint8_t> h;
  if (!read(h, URB_HEADER_SIZE)) return std::nullopt;
  UrbReply r;
  r.command = be32(h, 0);
  r.seqnum = be32(h, 4);
  r.status = static_cast<int32_t>(be32(h, 20));
  r.actual_length = be32(h, 24);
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

std::optional<UrbReply> UsbipTestClient::unlink(uint32_t seqnum, uint32_t victim) {
  std::vector<uint8_t> h;
  put_u32(h, USBIP_CMD_UNLINK);
  put_u32(h, seqnum);
  put_u32(h, 0x00010002);
  put_u32(h, 0);
  put_u32(h, 0);
  put_u32(h, victim);
  h.resize(URB_HEADER_SIZE, 0);
  send(h);
  return read_reply(false);
}

bool UsbipTestClient::ended(std::chrono::milliseconds wait) {
  (void)stream_.set_read_timeout(wait);
  uint8_t b[64];
  auto r = stream_.read_some(b);
  (void)stream_.set_read_timeout(std::chrono::seconds(10));
  return !r.ok() ? r.error().kind != net::IoKind::TimedOut && r.error().kind != net::IoKind::WouldBlock : *r == 0;
}

}  // namespace mero::usb::test_support
