// Reading the USB records that arrive from the server: the "usb_bind" members and the device
// record passed through in "usbMeta". Keys are case-sensitive, unknown keys are ignored, an
// optional key that is null counts as absent, and numbers must be non-negative integers that
// fit their field. A member of the request given twice (or holding a repetition, as in "usbMeta")
// is refused with "duplicate field `...`" when the command reader has noted it in `repeated`.
#include "mero_usb/manager/usb_records.h"
#include "util/json_fields.h"

namespace mero::usb {
namespace {

using nlohmann::json;

using RecordReader = JsonFieldReader;

Result<UsbInterfaceSummary> parse_interface(const json& value) {
  if (!value.is_object()) return fail("invalid type for `interfaces` element, expected a struct UsbInterfaceSummary");
  RecordReader r(value);
  UsbInterfaceSummary s;
  s.number = r.required_int<uint8_t>("number");
  s.class_code = r.required_int<uint8_t>("classCode");
  s.subclass_code = r.required_int<uint8_t>("subclassCode");
  s.protocol_code = r.required_int<uint8_t>("protocolCode");
  s.class_name = r.required_string("className");
  s.has_bulk_in = r.required_bool("hasBulkIn");
  s.has_bulk_out = r.required_bool("hasBulkOut");
  if (r.failed()) return fail(r.error());
  return s;
}

}  // namespace

Result<UsbDeviceInfo> parse_usb_device_info(const json& object) {
  if (!object.is_object()) return fail("invalid type for field `usbMeta`, expected a struct UsbDeviceInfo");
  RecordReader r(object);
  UsbDeviceInfo d;
  d.id = r.required_string("id");
  d.bus = r.required_int<uint32_t>("bus");
  d.addr = r.required_int<uint32_t>("addr");
  d.busid = r.required_string("busid");
  d.vid = r.required_string("vid");
  d.pid = r.required_string("pid");
  d.vid_u16 = r.required_int<uint16_t>("vidU16");
  d.pid_u16 = r.required_int<uint16_t>("pidU16");
  d.bcd_device = r.required_int<uint16_t>("bcdDevice");
  d.vendor = r.required_string("vendor");
  d.product = r.required_string("product");
  d.serial = r.required_string("serial");
  d.class_code = r.required_int<uint8_t>("classCode");
  d.subclass_code = r.required_int<uint8_t>("subclassCode");
  d.protocol_code = r.required_int<uint8_t>("protocolCode");
  d.class_name = r.required_string("className");
  d.speed = r.required_string("speed");
  d.speed_code = r.required_int<uint32_t>("speedCode");
  d.is_hub = r.required_bool("isHub");
  d.serial_port = r.optional_string("serialPort");
  d.driver = r.optional_string("driver");
  d.modes = r.required_string_array("modes");
  if (const json* list = r.required_array("interfaces")) {
    for (const auto& item : *list) {
      auto summary = parse_interface(item);
      if (!summary) {
        r.adopt(summary.error());
        break;
      }
      d.interfaces.push_back(std::move(summary).value());
    }
  }
  if (r.failed()) return fail(r.error());
  return d;
}

Result<UsbBindParams> parse_usb_bind_params(const json& object, const RepeatedMembers* repeated) {
  RecordReader r(object, repeated);
  UsbBindParams p;
  p.bridge_id = r.required_string("bridgeId");
  p.role = r.required_string("role");
  p.device_id = r.required_string("deviceId");
  p.vid_pid = r.optional_string("vidPid");
  p.serial_port = r.optional_string("serialPort");
  p.mode = r.required_string("mode");
  p.relay_host = r.required_string("relayHost");
  p.relay_port = r.required_int<uint16_t>("relayPort");
  p.token = r.required_string("token");
  p.baud = r.optional_int<uint32_t>("baud");
  p.local_port = r.optional_int<uint16_t>("localPort");
  if (const json* meta = r.find("usbMeta"); meta != nullptr && !meta->is_null() && !r.failed()) {
    auto info = parse_usb_device_info(*meta);
    if (info) {
      p.usb_meta = std::move(info).value();
    } else {
      r.adopt(info.error());
    }
  }
  if (r.failed()) return fail(r.error());
  return p;
}

}  // namespace mero::usb
