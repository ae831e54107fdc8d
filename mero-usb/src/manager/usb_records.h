// The USB records that cross to the management server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_fields.h"
#include "util/result.h"

namespace mero::usb {

struct UsbInterfaceSummary {
  uint8_t number = 0;
  uint8_t class_code = 0;
  uint8_t subclass_code = 0;
  uint8_t protocol_code = 0;
  std::string class_name;
  bool has_bulk_in = false;
  bool has_bulk_out = false;
};

struct UsbDeviceInfo {
  std::string id;
  uint32_t bus = 0;
  uint32_t addr = 0;
  std::string busid;
  std::string vid;
  std::string pid;
  uint16_t vid_u16 = 0;
  uint16_t pid_u16 = 0;
  uint16_t bcd_device = 0;
  std::string vendor;
  std::string product;
  std::string serial;
  uint8_t class_code = 0;
  uint8_t subclass_code = 0;
  uint8_t protocol_code = 0;
  std::string class_name;
  std::string speed;
  uint32_t speed_code = 0;
  bool is_hub = false;
  std::optional<std::string> serial_port;
  std::optional<std::string> driver;
  std::vector<std::string> modes;
  std::vector<UsbInterfaceSummary> interfaces;
};

struct UsbBindParams {
  std::string bridge_id;
  std::string role;
  std::string device_id;
  std::optional<std::string> vid_pid;
  std::optional<std::string> serial_port;
  std::string mode;
  std::string relay_host;
  uint16_t relay_port = 0;
  std::string token;
  std::optional<uint32_t> baud;
  std::optional<uint16_t> local_port;
  std::optional<UsbDeviceInfo> usb_meta;
};

// The progress report of one bridge, sent as a "usbStatus" message.
struct BridgeStatus {
  std::string bridge_id;
  std::string role;
  std::string state;  // "waiting", "active", "stopped" or "error"
  std::string detail;
  std::optional<std::string> local_endpoint;
  uint64_t bytes_tx = 0;
  uint64_t bytes_rx = 0;
  bool vhci_available = false;
};

// Reads a device record with the same rules as the bind request: every key required except
// "serialPort" and "driver" (absent or null), every interface with all seven keys.
Result<UsbDeviceInfo> parse_usb_device_info(const nlohmann::json& object);

// Reads the members of a "usb_bind" command object (the "cmd" member and unknown members are
// ignored). Fails with the reader's description, such as "missing field `relayHost`"; members
// noted in repeated (see parse_strict_json) fail with "duplicate field `...`" when read.
Result<UsbBindParams> parse_usb_bind_params(const nlohmann::json& object,
                                           const RepeatedMembers* repeated = nullptr);

}  // namespace mero::usb
