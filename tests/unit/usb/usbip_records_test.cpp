// The USB/IP records byte for byte: device list and import replies for a described device and
// for the placeholder, the URB replies, the "vidPid" reading and header parsing of hostile bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mero_usb/platform/usbfs_memory.h"
#include "mero_usb/usbip/usbip_records.h"

namespace mero::usb::usbip {
namespace {

std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> padded(std::string_view text, std::size_t size) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

UsbBindParams request() {
  UsbBindParams p;
  p.bridge_id = "b1";
  p.role = "host";
  p.device_id = "2-4";
  p.mode = "usbip";
  return p;
}

UsbDeviceInfo logitech_receiver() {
  UsbDeviceInfo d;
  d.id = d.busid = "3-7";
  d.bus = 3;
  d.addr = 7;
  d.vid = "046d";
  d.pid = "c52b";
  d.vid_u16 = 0x046d;
  d.pid_u16 = 0xc52b;
  d.bcd_device = 0x1203;
  d.vendor = "Logitech";
  d.product = "USB Receiver";
  d.speed = "12 Mbps (Full)";
  d.speed_code = 3;
  d.interfaces = {{0, 3, 1, 1, "HID / Input"}, {1, 3, 0, 0, "HID / Input"}};
  return d;
}

TEST(UsbipRecords, DeviceListAndImportOfADescribedDevice) {
  auto p = request();
  p.usb_meta = logitech_receiver();
  const auto description = exported_description(p);
  const auto record = padded("/sys/devices/mero/3/3-7", 256) + padded("3-7", 32) +
                      hex("00000003 00000007 00000003 046d c52b 1203 00 00 00 01 01 02");
  ASSERT_EQ(record.size(), DEVICE_RECORD_SIZE);
  EXPECT_EQ(devlist_reply(description), hex("0111 0005 00000000 00000001") + record + hex("03010100 03000000"));
  EXPECT_EQ(import_reply(description), hex("0111 0003 00000000") + record);
  EXPECT_EQ(import_failed_reply(), hex("0111 0003 00000001"));

  // A low-speed device is announced at full speed.
  p.usb_meta->speed_code = 1;
  EXPECT_EQ(device_record(exported_description(p))[299], 2);
}

TEST(UsbipRecords, ThePlaceholderWhenNothingDescribesTheDevice) {
  auto p = request();
  p.vid_pid = " 1A86 : +7523";
  p.serial_port = "COM5";
  const auto d = exported_description(p);
  EXPECT_EQ(d.product, "Remote USB Device");
  EXPECT_EQ(d.vendor, "Mero Bridged USB");
  EXPECT_EQ(d.busid, "2-4");
  EXPECT_EQ(d.vid, "1a86");
  EXPECT_EQ(d.serial_port, "COM5");
  const auto record = padded("/sys/devices/mero/1/2-4", 256) + padded("2-4", 32) +
                      hex("00000001 00000002 00000002 1a86 7523 0100 00 00 00 01 01 01");
  // One interface entry copied from the device class.
  EXPECT_EQ(devlist_reply(d), hex("0111 0005 00000000 00000001") + record + hex("00000000"));

  // On the host the live device's IDs and class replace the placeholder's.
  UsbDeviceInfo live_form = d;
  UsbDeviceFacts live;
  live.vendor_id = 0x0403;
  live.product_id = 0x6001;
  live.bcd_device = 0x0600;
  live.class_code = 0xFF;
  apply_live_device(live_form, live, "2-4");
  EXPECT_EQ(devlist_reply(live_form),
            hex("0111 0005 00000000 00000001") + padded("/sys/devices/mero/1/2-4", 256) + padded("2-4", 32) +
                hex("00000001 00000002 00000002 0403 6001 0600 ff 00 00 01 01 01") + hex("ff000000"));
}

// The import reply announces the speed the live device runs at: it replaces the placeholder's
// full speed, and a bound description's speed when the device reports another; an unknown live
// speed leaves the description's. Low goes out as full, SuperSpeedPlus as SuperSpeed.
TEST(UsbipRecords, TheRecordCarriesTheLiveDevicesSpeed) {
  struct Case {
    bool described;  // "usbMeta" given, at high speed
    UsbSpeed live;
    uint32_t record_speed;
    bool changed;
  };
  const Case cases[] = {
      {false, UsbSpeed::Unknown, 2, false}, {false, UsbSpeed::Low, 2, true},
      {false, UsbSpeed::Full, 2, false},    {false, UsbSpeed::High, 3, true},
      {false, UsbSpeed::Super, 5, true},    {false, UsbSpeed::SuperPlus, 5, true},
      {true, UsbSpeed::Unknown, 3, false},  {true, UsbSpeed::High, 3, false},
      {true, UsbSpeed::Full, 2, true},      {true, UsbSpeed::Super, 5, true},
  };
  for (const auto& c : cases) {
    auto p = request();
    if (c.described) p.usb_meta = logitech_receiver();
    UsbDeviceInfo d = exported_description(p);
    if (c.described) {
      d.speed = "480 Mbps (High)";
      d.speed_code = 3;
    }
    UsbDeviceFacts live;
    live.speed = c.live;
    EXPECT_EQ(apply_live_device(d, live, "2-4"), c.changed) << static_cast<int>(c.live);
    const auto reply = import_reply(d);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8 + 296, reply.begin() + 8 + 300),
              hex(fmt::format("{:08x}", c.record_speed)))
        << c.described << " " << static_cast<int>(c.live);
  }
}

TEST(UsbipRecords, LongNamesAreCutAndManyInterfacesStayConsistent) {
  auto p = request();
  p.usb_meta = logitech_receiver();
  p.usb_meta->busid = std::string(40, 'b');
  p.usb_meta->interfaces.resize(300);
  const auto reply = devlist_reply(exported_description(p));
  const auto record = std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 12 + 312);
  EXPECT_EQ(record[255], 0);                            // the path ends in a zero byte
  EXPECT_EQ(record[256 + 30], 'b');                     // 31 bytes of busid
  EXPECT_EQ(record[256 + 31], 0);
  EXPECT_EQ(record[311], 255);                          // the count the record can carry...
  EXPECT_EQ(reply.size(), 12 + 312 + 255 * 4u);         // ...and exactly that many entries
}

TEST(UsbipRecords, VidPidReading) {
  const std::vector<std::pair<std::string, std::pair<uint16_t, uint16_t>>> cases = {
      {"1a86:7523", {0x1a86, 0x7523}}, {"1A86:7523", {0x1a86, 0x7523}}, {" 0001a86 :\t07523 ", {0x1a86, 0x7523}},
      {"+ffff:+0", {0xffff, 0}},      {"1a86", {0, 0}},                 {":7523", {0, 0}},
      {"1a86:", {0, 0}},              {"-1:2", {0, 0}},                 {"10000:1", {0, 0}},
      {"1a86:75g3", {0, 0}},          {"1a86:7523:1", {0, 0}},          {"", {0, 0}},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(parse_vid_pid(text), ids) << text;
}

TEST(UsbipRecords, UrbRepliesAndHeaderParsing) {
  std::vector<uint8_t> ret(48 + 3);
  write_ret_submit(ret, 0x01020304, STATUS_STALL, 3);
  EXPECT_EQ(std::vector<uint8_t>(ret.begin(), ret.begin() + 48),
            hex("00000003 01020304 00000000 00000000 00000000 ffffffe0 00000003") + std::vector<uint8_t>(20, 0));
  EXPECT_EQ(ret_unlink(9, STATUS_CANCELLED), hex("00000004 00000009 00000000 00000000 00000000 ffffff98") + std::vector<uint8_t>(24, 0));

  const auto header = hex("00000001 00000005 00010002 00000001 00000081 00000000 ffffffff 00000000 00000002 "
                          "00000000 8006000100001200");
  const auto urb = parse_urb_header(header);
  ASSERT_TRUE(urb);
  EXPECT_EQ(urb->seqnum, 5u);
  EXPECT_TRUE(urb->is_in());
  EXPECT_EQ(urb->ep, 0x81u);
  EXPECT_EQ(urb->transfer_buffer_length, 0xffffffffu);
  EXPECT_EQ(urb->out_data_length(), 0u);  // IN: no data follows, whatever the length says
  EXPECT_EQ(urb->iso_descriptor_count(), 2u);
  const auto setup = parse_setup(urb->setup);
  EXPECT_EQ(setup.request_type, 0x80);
  EXPECT_EQ(setup.request, 6);
  EXPECT_EQ(setup.value, 0x0100);
  EXPECT_EQ(setup.length, 0x12);

  auto garbage = header;
  garbage[35] = 0xff;  // number_of_packets 0x0000ffff: more than any real URB carries
  garbage[34] = 0xff;
  EXPECT_EQ(parse_urb_header(garbage)->iso_descriptor_count(), 0u);
  EXPECT_FALSE(parse_urb_header(std::span(header).first(47)));
  EXPECT_FALSE(parse_op_header(std::span(header).first(7)));
}

// The share of usbfs's transfer memory: half the limit, 16 MiB when it cannot be read, none
// when the system sets none.
TEST(UsbfsMemory, HalfOfTheSystemsLimit) {
  const std::pair<std::optional<std::string_view>, std::optional<std::size_t>> cases[] = {
      {std::nullopt, 8u << 20}, {"16\n", 8u << 20}, {"64", 32u << 20}, {"1", 512u << 10},
      {"0\n", std::nullopt},   {"", 8u << 20},      {"-3", 8u << 20},  {"12x", 8u << 20},
      {"99999999999999999999", 8u << 20},          {"2000000", std::nullopt},
  };
  for (const auto& [text, budget] : cases) EXPECT_EQ(usbfs_transfer_budget(text), budget) << text.value_or("(none)");
}

}  // namespace
}  // namespace mero::usb::usbip
