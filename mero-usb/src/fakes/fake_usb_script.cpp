/*
 * Turns a JSON text into fake USB device descriptions and, from a file, into a device set.
 * device_of walks each device object in depth order (facts, then configurations, interfaces and
 * endpoints with their scripted IN answers, loopbacks and OUT delays keyed by endpoint address,
 * then control rules made into one handler). The small readers below throw Bad carrying a dotted
 * path such as "devices[0].configurations[1].interfaces[0].number". parse_fake_usb_devices turns
 * Bad, and any other std::exception such as a JSON syntax error, into the error text, so no
 * exception leaves it.
 */
#include "mero_usb/fakes/fake_usb_script.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace mero::usb {
namespace {

using nlohmann::json;

// The error the readers throw; it is caught only in parse_fake_usb_devices, which returns its
// text.
struct Bad {
  std::string what;
};

// A number given as a JSON number or as text ("0x81", "129").
uint32_t number(const json& j, const std::string& what, uint32_t max) {
  // Base 0 in stoull takes "0x81" as hex, "129" as decimal and a leading "0" as octal ("010" is
  // 8). Negative and fractional JSON numbers, and booleans, fall to "not a number".
  uint64_t value = 0;
  if (j.is_number_unsigned()) {
    value = j.get<uint64_t>();
  } else if (j.is_string()) {
    const auto text = j.get<std::string>();
    std::size_t used = 0;
    try {
      value = std::stoull(text, &used, 0);
    } catch (...) {
      throw Bad{what + ": not a number: " + text};
    }
    // The parse must use the whole text, so "12ab" is rejected rather than read as 12.
    if (used != text.size()) throw Bad{what + ": not a number: " + text};
  } else {
    throw Bad{what + ": not a number"};
  }
  // A string like "-1" wraps in stoull to the largest value and is caught here as too large; for a
  // uint8_t field, "0x1FF" fails the same way.
  if (value > max) throw Bad{what + ": too large"};
  return static_cast<uint32_t>(value);
}

template <class T>
T field(const json& object, const char* key, const std::string& where, T fallback) {
  const auto it = object.find(key);
  // A missing key and an explicit null both give the fallback.
  if (it == object.end() || it->is_null()) return fallback;
  // The bound is the target type's maximum, so the cast cannot narrow; for int32_t fields this
  // also means at most INT32_MAX.
  return static_cast<T>(number(*it, where + "." + key, std::numeric_limits<T>::max()));
}

std::optional<std::string> text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Unlike the number readers, this message names only the key, not the dotted path.
  if (!it->is_string()) throw Bad{std::string(key) + ": not text"};
  return it->get<std::string>();
}

// Bytes from {"hex": "a1 05"} or {"text": "..."} (either key of the object).
std::vector<uint8_t> bytes_of(const json& object, const std::string& where) {
  // "text" wins when both keys are present; its characters are taken as raw bytes. With neither
  // key the result is empty.
  if (const auto t = text(object, "text")) return std::vector<uint8_t>(t->begin(), t->end());
  std::vector<uint8_t> out;
  const auto hex = text(object, "hex");
  if (!hex) return out;
  // high holds a pending high nibble, or -1 when none. Separators are skipped even inside a byte,
  // so "a1 05" and "a-1:05" both give 0xA1, 0x05.
  int high = -1;
  for (const char c : *hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      if (c == ' ' || c == ':' || c == '-') continue;
      throw Bad{where + ".hex: not hexadecimal"};
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A trailing lone digit is rejected rather than dropped.
  if (high >= 0) throw Bad{where + ".hex: odd number of digits"};
  return out;
}

UsbEndpointType endpoint_type(const std::string& name, const std::string& where) {
  if (name == "bulk") return UsbEndpointType::Bulk;
  if (name == "interrupt") return UsbEndpointType::Interrupt;
  if (name == "isochronous") return UsbEndpointType::Isochronous;
  throw Bad{where + ".type: bulk, interrupt or isochronous"};
}

// An unknown speed name gives Unknown instead of an error.
UsbSpeed speed_of(const std::string& name) {
  if (name == "low") return UsbSpeed::Low;
  if (name == "full") return UsbSpeed::Full;
  if (name == "high") return UsbSpeed::High;
  if (name == "super") return UsbSpeed::Super;
  if (name == "super-plus") return UsbSpeed::SuperPlus;
  return UsbSpeed::Unknown;
}

// A rule matches on request type and request, and on value only when one is given.
struct ControlRule {
  uint8_t request_type = 0;
  uint8_t request = 0;
  std::optional<uint16_t> value;
  std::vector<uint8_t> answer;           // IN requests
  std::optional<uint8_t> feed;           // OUT requests: their data is queued on this IN endpoint
};

FakeUsbDeviceSpec device_of(const json& d, const std::string& where) {
  if (!d.is_object()) throw Bad{where + ": not an object"};
  FakeUsbDeviceSpec spec;
  auto& f = spec.facts;
  f.vendor_id = field<uint16_t>(d, "vendorId", where, 0);
  f.product_id = field<uint16_t>(d, "productId", where, 0);
  f.bcd_device = field<uint16_t>(d, "bcdDevice", where, 0x0100);
  f.class_code = field<uint8_t>(d, "class", where, 0);
  f.subclass_code = field<uint8_t>(d, "subclass", where, 0);
  f.protocol_code = field<uint8_t>(d, "protocol", where, 0);
  f.address = field<uint32_t>(d, "address", where, 1);
  f.bus_text = text(d, "bus").value_or("1");
  f.speed = speed_of(text(d, "speed").value_or("full"));
  f.manufacturer = text(d, "manufacturer");
  f.product = text(d, "product");
  f.serial_number = text(d, "serial");
  f.driver = text(d, "driver");
  spec.claim_failures = field<int32_t>(d, "claimFailures", where, 0);
  // Any openError text becomes an Access-kind error with that text as its message.
  if (const auto error = text(d, "openError")) spec.open_error = UsbError{UsbErrorKind::Access, *error};

  const auto configs = d.find("configurations");
  // A missing "configurations" means none; one present but not a list is an error.
  if (configs != d.end() && !configs->is_array()) throw Bad{where + ".configurations: not a list"};
  std::set<uint8_t> listed_interfaces;
  for (std::size_t ci = 0; configs != d.end() && ci < configs->size(); ++ci) {
    const json& c = (*configs)[ci];
    const std::string cw = where + ".configurations[" + std::to_string(ci) + "]";
    UsbConfiguration config;
    // Defaults count from 1, so the third unnamed configuration gets value 3; interface numbers
    // below default to their index in the list.
    config.value = field<uint8_t>(c, "value", cw, static_cast<uint8_t>(ci + 1));
    const auto interfaces = c.find("interfaces");
    for (std::size_t ii = 0; interfaces != c.end() && ii < interfaces->size(); ++ii) {
      const json& i = (*interfaces)[ii];
      const std::string iw = cw + ".interfaces[" + std::to_string(ii) + "]";
      UsbInterfaceSetting s;
      s.interface_number = field<uint8_t>(i, "number", iw, static_cast<uint8_t>(ii));
      s.alternate_setting = field<uint8_t>(i, "alternate", iw, 0);
      s.class_code = field<uint8_t>(i, "class", iw, 0xFF);
      s.subclass_code = field<uint8_t>(i, "subclass", iw, 0);
      s.protocol_code = field<uint8_t>(i, "protocol", iw, 0);
      // The value is wrapped as {"hex": ...}, so it must be hex text; a later setting with the
      // same interface number replaces the earlier bytes.
      if (i.contains("descriptors")) spec.extra_descriptors[s.interface_number] = bytes_of(json{{"hex", i["descriptors"]}}, iw);
      const auto endpoints = i.find("endpoints");
      for (std::size_t ei = 0; endpoints != i.end() && ei < endpoints->size(); ++ei) {
        const json& e = (*endpoints)[ei];
        const std::string ew = iw + ".endpoints[" + std::to_string(ei) + "]";
        UsbEndpointDescriptor ep;
        ep.address = field<uint8_t>(e, "address", ew, 0);
        // The low four bits are the endpoint number, so 0x80 and 0x00 are both refused.
        if ((ep.address & 0x0F) == 0) throw Bad{ew + ".address: endpoint 0 is the control endpoint"};
        ep.type = endpoint_type(text(e, "type").value_or("bulk"), ew);
        // The default packet size depends on the type already read: 8 for interrupt, 64 otherwise.
        ep.max_packet_size = field<uint16_t>(e, "maxPacket", ew, ep.type == UsbEndpointType::Interrupt ? 8 : 64);
        if (const auto answers = e.find("answers"); answers != e.end()) {
          FakeInScript script;
          for (std::size_t ai = 0; ai < answers->size(); ++ai) {
            const json& a = (*answers)[ai];
            const std::string aw = ew + ".answers[" + std::to_string(ai) + "]";
            script.answers.push_back(
                FakeInAnswer{bytes_of(a, aw), std::chrono::milliseconds(field<uint32_t>(a, "afterMs", aw, 0))});
          }
          script.repeat = e.value("repeat", false);
          // Scripts are keyed by endpoint address, so the same address listed under another
          // setting replaces this script.
          spec.in_scripts[ep.address] = std::move(script);
        }
        // OUT data written to this address is fed to the endpoint named here.
        if (e.contains("loopbackTo")) spec.loopback[ep.address] = field<uint8_t>(e, "loopbackTo", ew, 0);
        if (e.contains("delayMs")) {
          spec.out_delays[ep.address] = std::chrono::milliseconds(field<uint32_t>(e, "delayMs", ew, 0));
        }
        s.endpoints.push_back(ep);
      }
      // The listing names each interface once, from its first setting in the first configuration.
      if (ci == 0 && listed_interfaces.insert(s.interface_number).second) {
        f.interfaces.push_back(UsbInterfaceFacts{s.interface_number, s.class_code, s.subclass_code, s.protocol_code});
      }
      config.settings.push_back(std::move(s));
    }
    spec.configurations.push_back(std::move(config));
  }
  // With no configurations the active one is 0; otherwise the default is the first configuration's
  // value.
  spec.active_configuration = spec.configurations.empty() ? 0 : field<uint8_t>(d, "activeConfiguration", where,
                                                                                spec.configurations.front().value);

  std::vector<ControlRule> rules;
  const auto control = d.find("control");
  for (std::size_t ri = 0; control != d.end() && ri < control->size(); ++ri) {
    const json& r = (*control)[ri];
    const std::string rw = where + ".control[" + std::to_string(ri) + "]";
    ControlRule rule;
    rule.request_type = field<uint8_t>(r, "requestType", rw, 0);
    rule.request = field<uint8_t>(r, "request", rw, 0);
    if (r.contains("value")) rule.value = field<uint16_t>(r, "value", rw, 0);
    rule.answer = bytes_of(r, rw);
    if (r.contains("feed")) rule.feed = field<uint8_t>(r, "feed", rw, 0);
    rules.push_back(std::move(rule));
  }
  // A feed rule is registered by request type and request only; its value filter does not apply to
  // the feed.
  for (const auto& rule : rules) {
    if (rule.feed) spec.control_feeds.push_back(FakeControlFeed{rule.request_type, rule.request, *rule.feed});
  }
  if (!rules.empty()) {
    // The rules are copied into the handler, which owns them. The first matching rule in file
    // order wins; an OUT request (bit 7 clear) reports its whole data length as taken, and an IN
    // request gets the answer cut to the buffer, so an 18-byte answer into 8 bytes gives 8. No
    // match stalls.
    spec.on_control = [rules](const UsbControlSetup& s, std::span<uint8_t> data) -> UsbTransferResult {
      for (const auto& rule : rules) {
        if (rule.request_type != s.request_type || rule.request != s.request) continue;
        if (rule.value && *rule.value != s.value) continue;
        if ((s.request_type & 0x80) == 0) return {data.size(), std::nullopt};
        const std::size_t n = std::min(rule.answer.size(), data.size());
        std::copy_n(rule.answer.begin(), n, data.begin());
        return {n, std::nullopt};
      }
      return {0, UsbError{UsbErrorKind::Stall, "Pipe error"}};
    };
  }
  return spec;
}

}  // namespace

Result<std::vector<FakeUsbDeviceSpec>, std::string> parse_fake_usb_devices(const std::string& json_text) {
  try {
    const json root = json::parse(json_text);
    const auto devices = root.find("devices");
    // A root that is not an object also ends here, since find then finds nothing.
    if (devices == root.end() || !devices->is_array()) return fail(std::string("\"devices\": not a list"));
    std::vector<FakeUsbDeviceSpec> out;
    for (std::size_t i = 0; i < devices->size(); ++i) {
      out.push_back(device_of((*devices)[i], "devices[" + std::to_string(i) + "]"));
    }
    return out;
  } catch (const Bad& bad) {
    return fail(bad.what);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<std::unique_ptr<FakeUsbAccess>, std::string> load_fake_usb_devices(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives this error before any parsing.
  if (!in) return fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto specs = parse_fake_usb_devices(text.str());
  if (!specs) return fail(std::move(specs).error());
  auto access = std::make_unique<FakeUsbAccess>();
  // Devices are added in file order; a parse error means none are added.
  for (auto& spec : *specs) access->add(std::move(spec));
  return access;
}

}  // namespace mero::usb
