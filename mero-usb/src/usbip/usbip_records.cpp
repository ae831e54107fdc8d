/*
 * Builds and parses the USB/IP wire records: big-endian number helpers, operation and URB header
 * parsing, the device record with the device list and import replies, and the exported device
 * description. The description is either a placeholder or one updated from the live device.
 * Parsers check only the length of their input, never its content. device_record always produces
 * 312 bytes: a 256-byte path, a 32-byte busid, then fixed-width numbers and six single bytes.
 * devlist_reply and import_reply put it after an 8-byte header. interface_entries caps the
 * interface count at 255, so the one-byte count in the record matches the entries written after
 * it.
 */
#include "mero_usb/usbip/usbip_records.h"

#include <fmt/format.h>

#include <algorithm>

#include "mero_usb/manager/usb_naming.h"
#include "util/utf8.h"

namespace mero::usb::usbip {
namespace {

// No bounds check here; the parse functions check the span length before calling.
uint16_t get_u16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t get_u32(std::span<const uint8_t> b, std::size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

// field must be at least 1. For example, busid "1-2" in a 32-byte field gives 3 text bytes and 29
// zeros, and a 40-character text keeps only 31 bytes.
void put_fixed_text(std::vector<uint8_t>& out, std::string_view text, std::size_t field) {
  const std::size_t n = std::min(text.size(), field - 1);  // always ends in a zero byte
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), field - n, 0);
}

void put_header(std::vector<uint8_t>& out, uint16_t code, uint32_t status) {
  put_u16(out, USBIP_VERSION);
  put_u16(out, code);
  put_u32(out, status);
}

// After trimming, one leading '+' is allowed. Empty text and any non-hex character give nothing.
// The range check after each digit rejects "10000" at its fifth digit, while "00ff" gives 255.
std::optional<uint16_t> parse_hex16(std::string_view side) {
  side = trim_unicode(side);
  if (!side.empty() && side.front() == '+') side.remove_prefix(1);
  if (side.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : side) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The record stores the count in one byte, so at most 255 interface entries are written.
std::size_t interface_entries(const UsbDeviceInfo& d) { return std::min<std::size_t>(d.interfaces.size(), 255); }

}  // namespace

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

std::optional<OpHeader> parse_op_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < OP_HEADER_SIZE) return std::nullopt;
  return OpHeader{get_u16(bytes, 0), get_u16(bytes, 2), get_u32(bytes, 4)};
}

std::optional<UrbHeader> parse_urb_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < URB_HEADER_SIZE) return std::nullopt;
  UrbHeader h;
  h.command = get_u32(bytes, 0);
  h.seqnum = get_u32(bytes, 4);
  h.devid = get_u32(bytes, 8);
  h.direction = get_u32(bytes, 12);
  h.ep = get_u32(bytes, 16);
  h.transfer_flags = get_u32(bytes, 20);
  h.transfer_buffer_length = get_u32(bytes, 24);
  h.start_frame = get_u32(bytes, 28);
  h.number_of_packets = get_u32(bytes, 32);
  h.interval = get_u32(bytes, 36);
  // Bytes 40 to 47 are kept raw; parse_setup decodes them when needed.
  std::copy(bytes.begin() + 40, bytes.begin() + 48, h.setup.begin());
  return h;
}

// Unlike the rest of the protocol, the setup fields are little-endian. For example, 80 06 00 01 00
// 00 12 00 gives request 6, value 0x0100, index 0 and length 18.
SetupPacket parse_setup(const std::array<uint8_t, 8>& s) {
  return SetupPacket{s[0], s[1], static_cast<uint16_t>(s[2] | (s[3] << 8)), static_cast<uint16_t>(s[4] | (s[5] << 8)),
                     static_cast<uint16_t>(s[6] | (s[7] << 8))};
}

std::vector<uint8_t> op_request(uint16_t code) {
  std::vector<uint8_t> out;
  put_header(out, code, 0);
  return out;
}

// For example, " 1D6B : +0002" gives (0x1d6b, 2). A missing colon or a bad side gives (0, 0).
std::pair<uint16_t, uint16_t> parse_vid_pid(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {0, 0};
  const auto vid = parse_hex16(text.substr(0, colon));
  const auto pid = parse_hex16(text.substr(colon + 1));
  if (!vid || !pid) return {0, 0};
  return {*vid, *pid};
}

// A given usb_meta is returned unchanged. The placeholder has no interfaces, so its record
// announces one interface built from the device class codes.
UsbDeviceInfo exported_description(const UsbBindParams& params) {
  if (params.usb_meta) return *params.usb_meta;
  UsbDeviceInfo d;
  d.id = params.device_id;
  d.busid = params.device_id;
  d.bus = 1;
  d.addr = 2;
  const auto [vid, pid] = parse_vid_pid(params.vid_pid.value_or(""));
  d.vid_u16 = vid;
  d.pid_u16 = pid;
  d.vid = fmt::format("{:04x}", vid);
  d.pid = fmt::format("{:04x}", pid);
  d.bcd_device = 0x0100;
  d.vendor = "Mero Bridged USB";
  d.product = "Remote USB Device";
  d.class_name = "USB Device";
  d.speed = "12 Mbps (Full)";
  d.speed_code = 2;
  d.serial_port = params.serial_port;
  d.modes = {"usbip"};
  return d;
}

// The speed is replaced only when the live speed is known. The IDs, release and class codes are
// always overwritten from the live device.
bool apply_live_device(UsbDeviceInfo& d, const UsbDeviceFacts& live, const std::string& device_id) {
  bool speed_changed = false;
  if (live.speed != UsbSpeed::Unknown) {
    // The client sets up its side (ep0 packet size, bulk packet sizes) for the speed announced.
    const SpeedText speed = usb_speed_text(live.speed);
    speed_changed = d.speed_code != speed.code;
    d.speed = speed.text;
    d.speed_code = speed.code;
  }
  d.vid_u16 = live.vendor_id;
  d.pid_u16 = live.product_id;
  d.vid = fmt::format("{:04x}", live.vendor_id);
  d.pid = fmt::format("{:04x}", live.product_id);
  d.bcd_device = live.bcd_device;
  d.class_code = live.class_code;
  d.subclass_code = live.subclass_code;
  d.protocol_code = live.protocol_code;
  // An existing busid is kept, so clients keep seeing the name they were offered.
  if (d.busid.empty()) d.busid = device_id;
  return speed_changed;
}

std::vector<uint8_t> device_record(const UsbDeviceInfo& d) {
  std::vector<uint8_t> out;
  out.reserve(DEVICE_RECORD_SIZE);
  put_fixed_text(out, fmt::format("/sys/devices/mero/{}/{}", d.bus, d.busid), 256);
  put_fixed_text(out, d.busid, BUSID_SIZE);
  put_u32(out, d.bus);
  put_u32(out, d.addr);
  // Low speed goes as full; SuperSpeedPlus as SuperSpeed, the highest the attach tools of most
  // kernels take.
  put_u32(out, std::clamp<uint32_t>(d.speed_code, 2, 5));
  put_u16(out, d.vid_u16);
  put_u16(out, d.pid_u16);
  put_u16(out, d.bcd_device);
  out.push_back(d.class_code);
  out.push_back(d.subclass_code);
  out.push_back(d.protocol_code);
  out.push_back(1);  // bConfigurationValue
  out.push_back(1);  // bNumConfigurations
  // With no interfaces, one is still announced, because devlist_reply then writes one entry from
  // the device class.
  out.push_back(d.interfaces.empty() ? 1 : static_cast<uint8_t>(interface_entries(d)));
  return out;
}

std::vector<uint8_t> devlist_reply(const UsbDeviceInfo& d) {
  std::vector<uint8_t> out;
  put_header(out, OP_REP_DEVLIST, 0);
  // The list always holds exactly one device.
  put_u32(out, 1);
  const auto record = device_record(d);
  out.insert(out.end(), record.begin(), record.end());
  // As many entries as the record announces, so a reader stays in step.
  if (d.interfaces.empty()) {
    // This entry uses the device's own class codes.
    out.insert(out.end(), {d.class_code, d.subclass_code, d.protocol_code, 0});
  }
  for (std::size_t i = 0; i < interface_entries(d); ++i) {
    const auto& itf = d.interfaces[i];
    out.insert(out.end(), {itf.class_code, itf.subclass_code, itf.protocol_code, 0});
  }
  return out;
}

std::vector<uint8_t> import_reply(const UsbDeviceInfo& d) {
  std::vector<uint8_t> out;
  put_header(out, OP_REP_IMPORT, 0);
  const auto record = device_record(d);
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::vector<uint8_t> import_failed_reply() {
  std::vector<uint8_t> out;
  // Status 1 with no device record: the whole reply is the 8-byte header.
  put_header(out, OP_REP_IMPORT, 1);
  return out;
}

// out must hold at least URB_HEADER_SIZE bytes, and at most 12 words fit into it.
void write_urb_header(std::span<uint8_t> out, std::initializer_list<uint32_t> words) {
  std::size_t at = 0;
  for (const uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(word >> shift);
  }
  // For example, the seven words from write_ret_submit fill 28 bytes, and the remaining 20 become
  // zero.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + URB_HEADER_SIZE, 0);
}

std::vector<uint8_t> urb_header(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(URB_HEADER_SIZE);
  write_urb_header(out, words);
  return out;
}

void write_ret_submit(std::span<uint8_t> out, uint32_t seqnum, int32_t status, uint32_t actual_length) {
  // devid, direction and ep are 0; start_frame, number_of_packets, error_count and padding follow as 0.
  write_urb_header(out, {USBIP_RET_SUBMIT, seqnum, 0, 0, 0, static_cast<uint32_t>(status), actual_length});
}

std::vector<uint8_t> ret_unlink(uint32_t seqnum, int32_t status) {
  // The status sits in the sixth word, at byte 20, as in RET_SUBMIT.
  return urb_header({USBIP_RET_UNLINK, seqnum, 0, 0, 0, static_cast<uint32_t>(status)});
}

}  // namespace mero::usb::usbip
