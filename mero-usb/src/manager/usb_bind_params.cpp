// Reading the USB records that arrive from the server: the "usb_bind" members and the device
// record passed through in "usbMeta". Keys are case-sensitive, unknown keys are ignored, an
// optional key that is null counts as absent, and numbers must be non-negative integers that
// fit their field. Members given twice never reach this code: the command reader refuses them
// with "duplicate field `...`" before the object is built.
#include <limits>

#include "manager/usb_records.h"

namespace mero::usb {
namespace {

using nlohmann::json;

class RecordReader {
 public:
  explicit RecordReader(const json& object) : object_(object) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  std::string required_string(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return missing<std::string>(key);
    if (!v->is_string()) return wrong_type<std::string>(key, "a string");
    return v->get<std::string>();
  }

  std::optional<std::string> optional_string(const char* key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong_type<std::optional<std::string>>(key, "a string");
    return v->get<std::string>();
  }

  template <class Unsigned>
  Unsigned required_unsigned(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return missing<Unsigned>(key);
    return to_unsigned<Unsigned>(*v, key).value_or(Unsigned{});
  }

  template <class Unsigned>
  std::optional<Unsigned> optional_unsigned(const char* key) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return to_unsigned<Unsigned>(*v, key);
  }

  bool required_bool(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return missing<bool>(key);
    if (!v->is_boolean()) return wrong_type<bool>(key, "a boolean");
    return v->get<bool>();
  }

  std::vector<std::string> required_string_array(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return missing<std::vector<std::string>>(key);
    if (!v->is_array()) return wrong_type<std::vector<std::string>>(key, "a sequence of strings");
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) return wrong_type<std::vector<std::string>>(key, "a sequence of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // The array under key, or nullptr (with the error set) when it is missing or not an array.
  const json* required_array(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return missing<const json*>(key);
    if (!v->is_array()) return wrong_type<const json*>(key, "a sequence");
    return v;
  }

  // Takes the first error of a nested record.
  void adopt(const std::string& nested_error) {
    if (error_.empty()) error_ = nested_error;
  }

  const json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

 private:
  template <class T>
  T missing(const char* key) {
    if (error_.empty()) error_ = std::string("missing field `") + key + "`";
    return T{};
  }

  template <class T>
  T wrong_type(const char* key, const char* expected) {
    if (error_.empty()) error_ = std::string("invalid type for field `") + key + "`, expected " + expected;
    return T{};
  }

  template <class Unsigned>
  std::optional<Unsigned> to_unsigned(const json& v, const char* key) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<Unsigned>::max())) return static_cast<Unsigned>(n);
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      const auto n = static_cast<uint64_t>(v.get<int64_t>());
      if (n <= static_cast<uint64_t>(std::numeric_limits<Unsigned>::max())) return static_cast<Unsigned>(n);
    }
    const char* expected = sizeof(Unsigned) == 1   ? "an unsigned 8-bit integer"
                           : sizeof(Unsigned) == 2 ? "an unsigned 16-bit integer"
                                                   : "an unsigned 32-bit integer";
    wrong_type<int>(key, expected);
    return std::nullopt;
  }

  const json& object_;
  std::string error_;
};

Result<UsbInterfaceSummary> parse_interface(const json& value) {
  if (!value.is_object()) return fail("invalid type for `interfaces` element, expected a struct UsbInterfaceSummary");
  RecordReader r(value);
  UsbInterfaceSummary s;
  s.number = r.required_unsigned<uint8_t>("number");
  s.class_code = r.required_unsigned<uint8_t>("classCode");
  s.subclass_code = r.required_unsigned<uint8_t>("subclassCode");
  s.protocol_code = r.required_unsigned<uint8_t>("protocolCode");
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
  d.bus = r.required_unsigned<uint32_t>("bus");
  d.addr = r.required_unsigned<uint32_t>("addr");
  d.busid = r.required_string("busid");
  d.vid = r.required_string("vid");
  d.pid = r.required_string("pid");
  d.vid_u16 = r.required_unsigned<uint16_t>("vidU16");
  d.pid_u16 = r.required_unsigned<uint16_t>("pidU16");
  d.bcd_device = r.required_unsigned<uint16_t>("bcdDevice");
  d.vendor = r.required_string("vendor");
  d.product = r.required_string("product");
  d.serial = r.required_string("serial");
  d.class_code = r.required_unsigned<uint8_t>("classCode");
  d.subclass_code = r.required_unsigned<uint8_t>("subclassCode");
  d.protocol_code = r.required_unsigned<uint8_t>("protocolCode");
  d.class_name = r.required_string("className");
  d.speed = r.required_string("speed");
  d.speed_code = r.required_unsigned<uint32_t>("speedCode");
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

Result<UsbBindParams> parse_usb_bind_params(const json& object) {
  RecordReader r(object);
  UsbBindParams p;
  p.bridge_id = r.required_string("bridgeId");
  p.role = r.required_string("role");
  p.device_id = r.required_string("deviceId");
  p.vid_pid = r.optional_string("vidPid");
  p.serial_port = r.optional_string("serialPort");
  p.mode = r.required_string("mode");
  p.relay_host = r.required_string("relayHost");
  p.relay_port = r.required_unsigned<uint16_t>("relayPort");
  p.token = r.required_string("token");
  p.baud = r.optional_unsigned<uint32_t>("baud");
  p.local_port = r.optional_unsigned<uint16_t>("localPort");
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
