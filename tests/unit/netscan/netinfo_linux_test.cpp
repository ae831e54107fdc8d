/*
 * Checks the Linux readers on hand-written text: routes from /proc/net/route, neighbours from
 * /proc/net/arp, the iw link report turned into the same key and value fields the Windows Wi-Fi
 * parser gives, the test for wireless interfaces against a temporary sysfs-like folder, and
 * frequency-to-channel mapping.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/netinfo_proc_linux.h"

namespace mero::platform {
namespace {

TEST(KernelTables, RoutesFromProcNetRoute) {
  // Addresses are little-endian words on this machine: 0101A8C0 is 192.168.1.1.
  const auto routes = parse_kernel_routes(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "br0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "br0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "bad\tZZZZZZZZ\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "short\t00000000\n");
  // The row with non-hex ZZZZZZZZ and the two-field row are dropped; flags 0003 read as ROUTE_UP |
  // ROUTE_GATEWAY, and mask 00FFFFFF reads as 0xFFFFFF00.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].iface, "br0");
  EXPECT_EQ(routes[0].destination, 0u);
  EXPECT_EQ(routes[0].gateway, 0xC0A80101u);
  EXPECT_EQ(routes[0].flags, ROUTE_UP | ROUTE_GATEWAY);
  EXPECT_EQ(routes[0].metric, 100);
  EXPECT_EQ(routes[1].destination, 0xC0A80100u);
  EXPECT_EQ(routes[1].mask, 0xFFFFFF00u);
}

TEST(KernelTables, NeighboursFromProcNetArp) {
  const auto rows = parse_kernel_arp(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.77.20    0x1         0x2         02:00:00:00:00:20     *        br0\n"
      "192.168.77.99    0x1         0x0         00:00:00:00:00:00     *        br0\n"
      "broken line\n");
  // The incomplete entry with flags 0x0 and a zero MAC is still returned, so the parser drops only
  // lines it cannot split, not neighbours that are unusable.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "192.168.77.20");
  EXPECT_EQ(rows[0].hardware_address, "02:00:00:00:00:20");
  EXPECT_EQ(rows[0].device, "br0");
}

TEST(WirelessLink, IwLinkTextAsWifiFields) {
  const auto fields = parse_iw_link(
      "Connected to 9c:53:22:aa:bb:cc (on wlan0)\n"
      "\tSSID: ShopNet Till 4\n"
      "\tfreq: 5220.0\n"
      "\tRX: 1234 bytes (10 packets)\n"
      "\tsignal: -57 dBm\n"
      "\ttx bitrate: 866.7 MBit/s\n");
  // Lines other than the BSSID, SSID, frequency and signal lines are dropped; 5220 MHz gives
  // channel 44 and -57 dBm gives 86%.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"BSSID", "9c:53:22:aa:bb:cc"}, {"SSID", "ShopNet Till 4"}, {"Channel", "44"}, {"Signal", "86%"}};
  ASSERT_EQ(fields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fields[i].key, expected[i].first);
    EXPECT_EQ(fields[i].value, expected[i].second);
  }
  EXPECT_TRUE(parse_iw_link("Not connected.\n").empty());
  // The percentage stops at 100% for -20 dBm and at 0% for -120 dBm; an unreadable signal and a
  // frequency that is too large give no field.
  EXPECT_EQ(parse_iw_link("signal: -20 dBm\n")[0].value, "100%");
  EXPECT_EQ(parse_iw_link("signal: -120 dBm\n")[0].value, "0%");
  EXPECT_TRUE(parse_iw_link("signal: loud\nfreq: 123456789012\n").empty());
}

// An interface counts as wireless if its folder holds wireless or phy80211 or if its name starts
// with wl; an empty name, dot names and names with a slash are refused even where a matching
// folder exists.
TEST(WirelessLink, WirelessInterfacesByKernelEntryOrName) {
  const auto root = std::filesystem::temp_directory_path() / ("mero-sysfs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "eth1" / "wireless");   // a renamed Wi-Fi card
  std::filesystem::create_directories(root / "net0" / "phy80211");
  std::filesystem::create_directories(root / "enp3s0" / "device");
  std::filesystem::create_directories(root / "wireless");  // what an empty name would find
  const struct {
    const char* name;
    bool wireless;
  } cases[] = {
      {"eth1", true},     {"net0", true},        {"wlp2s0", true}, {"wlx00c0ca123456", true},
      {"wlan0", true},    {"enp3s0", false},     {"eth0", false},  {"lo", false},
      {"", false},        {".", false},          {"..", false},    {"../eth1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel_interface_is_wireless(root, c.name), c.wireless) << c.name;
  }
  std::filesystem::remove_all(root);
}

TEST(WirelessLink, ChannelsOfTheThreeBands) {
  const struct {
    unsigned mhz, channel;
  } cases[] = {{2412, 1}, {2437, 6}, {2472, 13}, {2484, 14}, {5180, 36}, {5825, 165}, {5955, 1}, {6115, 33}, {900, 0}};
  for (const auto& c : cases) EXPECT_EQ(wifi_channel(c.mhz), c.channel) << c.mhz;
}

}  // namespace
}  // namespace mero::platform
