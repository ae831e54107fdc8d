// Reading "usb_bind" requests and writing "usbList"/"usbStatus" messages.
#include <gtest/gtest.h>

#include <cstring>

#include "mero_usb/manager/usb_messages.h"
#include "mero_usb/manager/usb_records.h"
#include "protocol/command.h"

namespace mero::usb {
namespace {

using nlohmann::json;

// A request holding every required field of "usb_bind"; each test adds optional fields or removes
// or breaks one.
json base_request() {
  return json::parse(R"J({"cmd":"usb_bind","bridgeId":"b1","role":"Host","deviceId":"1-3","mode":"raw",
                         "relayHost":"relay.example","relayPort":7600,"token":"t0k"})J");
}

// A complete device record with every key, a port name in serialPort and a null driver, used as
// usbMeta.
json meta_json() {
  return json::parse(R"J({"id":"1-3","bus":1,"addr":3,"busid":"1-3","vid":"1a86","pid":"7523","vidU16":6790,
    "pidU16":29987,"bcdDevice":256,"vendor":"QinHeng","product":"CH340","serial":"","classCode":255,
    "subclassCode":0,"protocolCode":0,"className":"Vendor / ADB","speed":"12 Mbps (Full)","speedCode":2,
    "isHub":false,"serialPort":"COM5","driver":null,"modes":["usbip","serial","raw"],
    "interfaces":[{"number":0,"classCode":255,"subclassCode":1,"protocolCode":2,"className":"Vendor / ADB",
                   "hasBulkIn":true,"hasBulkOut":false}]})J");
}

TEST(UsbBindParams, ReadsEveryFieldAndTreatsNullAsAbsent) {
  json request = base_request();
  request["vidPid"] = "1A86:7523";
  // Optional fields set to null read as absent.
  request["serialPort"] = nullptr;
  request["baud"] = 9600;
  request["localPort"] = nullptr;
  // Unknown keys are ignored, not refused.
  request["unknownKey"] = {1, 2};
  request["usbMeta"] = meta_json();

  auto p = parse_usb_bind_params(request);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->bridge_id, "b1");
  EXPECT_EQ(p->role, "Host");
  EXPECT_EQ(p->device_id, "1-3");
  EXPECT_EQ(p->vid_pid, "1A86:7523");
  EXPECT_FALSE(p->serial_port.has_value());
  EXPECT_EQ(p->mode, "raw");
  EXPECT_EQ(p->relay_host, "relay.example");
  EXPECT_EQ(p->relay_port, 7600);
  EXPECT_EQ(p->token, "t0k");
  EXPECT_EQ(p->baud, 9600u);
  EXPECT_FALSE(p->local_port.has_value());
  ASSERT_TRUE(p->usb_meta.has_value());
  EXPECT_EQ(p->usb_meta->serial_port, "COM5");
  EXPECT_FALSE(p->usb_meta->driver.has_value());
  ASSERT_EQ(p->usb_meta->interfaces.size(), 1u);
  EXPECT_TRUE(p->usb_meta->interfaces[0].has_bulk_in);
  EXPECT_EQ(p->usb_meta->interfaces[0].subclass_code, 1);

  // The meta record passed through comes out again as it came in (keys sorted).
  EXPECT_EQ(usb_device_json(*p->usb_meta), meta_json());

  // A null usbMeta also reads as absent.
  request["usbMeta"] = nullptr;
  auto without_meta = parse_usb_bind_params(request);
  ASSERT_TRUE(without_meta.ok());
  EXPECT_FALSE(without_meta->usb_meta.has_value());
}

// Each case changes one field of a valid request and checks the exact error text. Range checks go
// by type: 65536 does not fit 16 bits and -1 is not unsigned, and 80.0 is refused as a float even
// though it is whole. Errors inside usbMeta name only the inner field, with no path.
TEST(UsbBindParams, RefusesMissingFieldsAndBadValues) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"missing relayHost", [](json& j) { j.erase("relayHost"); }, "missing field `relayHost`"},
      {"missing token", [](json& j) { j.erase("token"); }, "missing field `token`"},
      {"required null", [](json& j) { j["bridgeId"] = nullptr; }, "invalid type for field `bridgeId`, expected a string"},
      {"port as text", [](json& j) { j["relayPort"] = "7600"; }, "invalid type for field `relayPort`, expected an unsigned 16-bit integer"},
      {"port too big", [](json& j) { j["relayPort"] = 65536; }, "invalid type for field `relayPort`, expected an unsigned 16-bit integer"},
      {"negative baud", [](json& j) { j["baud"] = -1; }, "invalid type for field `baud`, expected an unsigned 32-bit integer"},
      {"fractional local port", [](json& j) { j["localPort"] = 80.0; }, "invalid type for field `localPort`, expected an unsigned 16-bit integer"},
      {"meta without vendor", [](json& j) { j["usbMeta"] = meta_json(); j["usbMeta"].erase("vendor"); }, "missing field `vendor`"},
      {"meta interface short", [](json& j) { j["usbMeta"] = meta_json(); j["usbMeta"]["interfaces"][0].erase("hasBulkOut"); }, "missing field `hasBulkOut`"},
      {"meta class too big", [](json& j) { j["usbMeta"] = meta_json(); j["usbMeta"]["classCode"] = 256; }, "invalid type for field `classCode`, expected an unsigned 8-bit integer"},
      {"meta modes not strings", [](json& j) { j["usbMeta"] = meta_json(); j["usbMeta"]["modes"] = {1}; }, "invalid type for field `modes`, expected a sequence of strings"},
      {"meta not an object", [](json& j) { j["usbMeta"] = "1-3"; }, "invalid type for field `usbMeta`, expected a struct UsbDeviceInfo"},
  };
  for (const auto& c : cases) {
    json request = base_request();
    c.edit(request);
    auto p = parse_usb_bind_params(request);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name;
  }
}

// The strict reader works on raw bytes and reports duplicate keys and the place of a missing
// field.
TEST(UsbBindParams, CommandReaderReportsDuplicatesAndPositions) {
  const std::string good = R"J({"cmd":"usb_bind","bridgeId":"b","role":"client","deviceId":"d","mode":"raw","relayHost":"h","relayPort":1,"token":"t"})J";
  // The span covers the string's bytes without a terminator, and the string must outlive it.
  auto parsed = parse_command_strict(std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_TRUE(std::holds_alternative<Command::UsbBind>(parsed->value));

  const std::string twice =
      R"J({"cmd":"usb_bind","bridgeId":"b","role":"client","deviceId":"d","mode":"raw","relayHost":"h","relayPort":1,"token":"a","token":"b"})J";
  auto dup = parse_command_strict(std::span(reinterpret_cast<const uint8_t*>(twice.data()), twice.size()));
  ASSERT_FALSE(dup.ok());
  // rfind at position 0 checks only that the text starts with this phrase; what follows is not
  // pinned.
  EXPECT_EQ(dup.error().rfind("duplicate field `token`", 0), 0u) << dup.error();

  const std::string missing = R"J({"cmd":"usb_bind","bridgeId":"b"})J";
  auto miss = parse_command_strict(std::span(reinterpret_cast<const uint8_t*>(missing.data()), missing.size()));
  ASSERT_FALSE(miss.ok());
  // Column 33 is the closing brace of the 33-character text: the missing field is noticed where
  // the object ends.
  EXPECT_EQ(miss.error(), "missing field `role` at line 1 column 33");
}

// The vendor holds non-ASCII letters and quotes to check escaping; bcd_device 0x0263 is written as
// 611.
UsbDeviceInfo small_device() {
  UsbDeviceInfo d;
  d.id = d.busid = "1-3";
  d.bus = 1;
  d.addr = 3;
  d.vid = "1a86";
  d.pid = "7523";
  d.vid_u16 = 0x1a86;
  d.pid_u16 = 0x7523;
  d.bcd_device = 0x0263;
  d.vendor = "Ünï \"Q\"";
  d.product = "CH340";
  d.class_code = 0xFF;
  d.class_name = "Vendor / ADB";
  d.speed = "12 Mbps (Full)";
  d.speed_code = 2;
  d.modes = {"usbip", "serial", "raw"};
  d.interfaces.push_back(UsbInterfaceSummary{0, 0xFF, 1, 2, "Vendor / ADB", false, false});
  return d;
}

// Keys are sorted at every level, interface records included; absent optional fields are written
// as null; non-ASCII text stays as is and quotes are escaped with a backslash.
TEST(UsbMessages, ListTextIsByteExactWithSortedKeysAndNulls) {
  EXPECT_EQ(usb_list_message({}), R"J({"usbList":[]})J");
  EXPECT_EQ(usb_list_message({small_device()}),
            R"J({"usbList":[{"addr":3,"bcdDevice":611,"bus":1,"busid":"1-3","classCode":255,"className":"Vendor / ADB",)J"
            R"J("driver":null,"id":"1-3","interfaces":[{"classCode":255,"className":"Vendor / ADB","hasBulkIn":false,)J"
            R"J("hasBulkOut":false,"number":0,"protocolCode":2,"subclassCode":1}],"isHub":false,"modes":["usbip",)J"
            R"J("serial","raw"],"pid":"7523","pidU16":29987,"product":"CH340","protocolCode":0,"serial":"",)J"
            R"J("serialPort":null,"speed":"12 Mbps (Full)","speedCode":2,"subclassCode":0,"vendor":"Ünï \"Q\"",)J"
            R"J("vid":"1a86","vidU16":6790}]})J");
}

// Fields in order: bridge id, role, state, detail, local endpoint, bytes sent 5, bytes received 7,
// VHCI flag. An absent endpoint drops its key entirely instead of writing null.
TEST(UsbMessages, StatusLeavesOutAMissingEndpoint) {
  BridgeStatus s{"b1", "Host", "waiting", "Connecting", std::nullopt, 5, 7, false};
  EXPECT_EQ(usb_status_message(s),
            R"J({"usbStatus":{"bridgeId":"b1","bytesRx":7,"bytesTx":5,"detail":"Connecting","role":"Host",)J"
            R"J("state":"waiting","vhciAvailable":false}})J");
  s.local_endpoint = "tcp://127.0.0.1:9100";
  // The largest 64-bit value is written in full as an integer.
  s.bytes_tx = 18446744073709551615ull;
  s.vhci_available = true;
  EXPECT_EQ(usb_status_message(s),
            R"J({"usbStatus":{"bridgeId":"b1","bytesRx":7,"bytesTx":18446744073709551615,"detail":"Connecting",)J"
            R"J("localEndpoint":"tcp://127.0.0.1:9100","role":"Host","state":"waiting","vhciAvailable":true}})J");
}

}  // namespace
}  // namespace mero::usb
