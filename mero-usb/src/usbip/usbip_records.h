// The USB/IP wire records (protocol version 0x0111), all numbers big-endian: the exported-device
// description and its 312-byte device record, the device list and import replies, and the URB
// headers. Parsing takes plain bytes and never fails on content, so it can be fed anything.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mero_usb/manager/usb_records.h"
#include "mero_usb/platform/usb_access.h"

namespace mero::usb::usbip {

inline constexpr uint16_t USBIP_VERSION = 0x0111;
inline constexpr uint16_t OP_REQ_DEVLIST = 0x8005;
inline constexpr uint16_t OP_REP_DEVLIST = 0x0005;
inline constexpr uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr uint16_t OP_REP_IMPORT = 0x0003;
inline constexpr uint32_t USBIP_CMD_SUBMIT = 1;
inline constexpr uint32_t USBIP_CMD_UNLINK = 2;
inline constexpr uint32_t USBIP_RET_SUBMIT = 3;
inline constexpr uint32_t USBIP_RET_UNLINK = 4;
inline constexpr uint32_t USBIP_DIR_OUT = 0;
inline constexpr uint32_t USBIP_DIR_IN = 1;

inline constexpr std::size_t OP_HEADER_SIZE = 8;
inline constexpr std::size_t BUSID_SIZE = 32;
inline constexpr std::size_t URB_HEADER_SIZE = 48;
inline constexpr std::size_t DEVICE_RECORD_SIZE = 312;
inline constexpr std::size_t ISO_DESCRIPTOR_SIZE = 16;

// The largest transfer buffer taken from a peer (either direction), and the largest control OUT
// data (one control transfer carries at most this much).
inline constexpr uint32_t MAX_URB_DATA = 4u << 20;
inline constexpr uint32_t MAX_CONTROL_DATA = 0xFFFF;
// Isochronous packet descriptors that follow a submit with this many packets or fewer are read
// off the stream; larger counts are taken for garbage and ignored.
inline constexpr uint32_t MAX_ISO_PACKETS = 1024;

// URB status values (negative errno numbers as USB/IP carries them).
inline constexpr int32_t STATUS_OK = 0;
inline constexpr int32_t STATUS_CANCELLED = -104;  // ECONNRESET: unlinked by the peer
inline constexpr int32_t STATUS_STALL = -32;       // EPIPE
inline constexpr int32_t STATUS_SHUTDOWN = -108;   // ESHUTDOWN: the device has gone, or its endpoint was reset
inline constexpr int32_t STATUS_TIMED_OUT = -110;  // ETIMEDOUT
inline constexpr int32_t STATUS_OVERFLOW = -75;    // EOVERFLOW: the device sent more than asked for
inline constexpr int32_t STATUS_REMOTE_IO = -121;  // EREMOTEIO: a short IN under URB_SHORT_NOT_OK
inline constexpr int32_t STATUS_IO = -5;           // EIO
inline constexpr int32_t STATUS_BUSY = -16;        // EBUSY
inline constexpr int32_t STATUS_INVALID = -22;     // EINVAL

struct OpHeader {
  uint16_t version = 0;
  uint16_t code = 0;
  uint32_t status = 0;
};

struct UrbHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  uint32_t transfer_flags = 0;
  uint32_t transfer_buffer_length = 0;
  uint32_t start_frame = 0;
  uint32_t number_of_packets = 0;
  uint32_t interval = 0;
  std::array<uint8_t, 8> setup{};

  bool is_in() const { return direction == USBIP_DIR_IN; }
  // Bytes of OUT data that follow this submit on the stream.
  uint32_t out_data_length() const { return command == USBIP_CMD_SUBMIT && !is_in() ? transfer_buffer_length : 0; }
  // Isochronous packet descriptors that follow the data (0 for a count taken for garbage).
  uint32_t iso_descriptor_count() const {
    return command == USBIP_CMD_SUBMIT && number_of_packets <= MAX_ISO_PACKETS ? number_of_packets : 0;
  }
};

// The fields of a control setup packet (wValue, wIndex, wLength are little-endian on the bus).
struct SetupPacket {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// Nothing when fewer bytes are given than the header needs.
std::optional<OpHeader> parse_op_header(std::span<const uint8_t> bytes);
std::optional<UrbHeader> parse_urb_header(std::span<const uint8_t> bytes);
SetupPacket parse_setup(const std::array<uint8_t, 8>& setup);

std::vector<uint8_t> op_request(uint16_t code);  // a header with status 0 (for clients and tests)

// Vendor and product from "vvvv:pppp" (hexadecimal, either case, optional "+", white space
// around each side); (0, 0) for anything else.
std::pair<uint16_t, uint16_t> parse_vid_pid(std::string_view text);

// The description of the exported device: the bind request's "usbMeta", or a placeholder.
UsbDeviceInfo exported_description(const UsbBindParams& params);
// The host's form: IDs, release, class codes and speed (when known) of the live device; an empty
// busid becomes the device id. True when the live speed differs from the one described.
bool apply_live_device(UsbDeviceInfo& description, const UsbDeviceFacts& live, const std::string& device_id);

std::vector<uint8_t> device_record(const UsbDeviceInfo& description);
std::vector<uint8_t> devlist_reply(const UsbDeviceInfo& description);
std::vector<uint8_t> import_reply(const UsbDeviceInfo& description);  // 320 bytes, status 0
std::vector<uint8_t> import_failed_reply();                           // 8 bytes, status 1

// A URB header of these big-endian 32-bit words in order, zero-filled to URB_HEADER_SIZE: written
// into out (which must hold URB_HEADER_SIZE bytes), or as a new block.
void write_urb_header(std::span<uint8_t> out, std::initializer_list<uint32_t> words);
std::vector<uint8_t> urb_header(std::initializer_list<uint32_t> words);

// A 48-byte RET_SUBMIT header, written into out (which must hold 48 bytes).
void write_ret_submit(std::span<uint8_t> out, uint32_t seqnum, int32_t status, uint32_t actual_length);
std::vector<uint8_t> ret_unlink(uint32_t seqnum, int32_t status);

// Appends big-endian numbers.
void put_u16(std::vector<uint8_t>& out, uint16_t value);
void put_u32(std::vector<uint8_t>& out, uint32_t value);

}  // namespace mero::usb::usbip
