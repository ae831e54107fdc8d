/*
 * Checks the parsers that turn recorded Windows tool text into rows and the rules that pick facts
 * out of those rows: the route table's prefix and gateway for one interface address, the ARP
 * neighbours worth keeping, the Wi-Fi fields of one adapter, and which adapter names look
 * wireless. Each parser is tested on a recorded listing and then on small hand-made cases, and the
 * last test feeds all three parsers the same junk to show they stay bounded and find nothing
 * usable in it.
 */
#include "netscan/net_rules.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"


#include "netscan/tool_text.h"

namespace mero::netscan {
namespace {

// Every recorded listing in this namespace is loaded through this one helper by file name.
std::string fixture(const std::string& name) { return test::windows_tool_fixture(name); }

TEST(RouteFacts, RecordedRouteTable) {
  const auto rows = parse_route_listing(fixture("route-print-4.txt"));
  const struct {
    const char* lan;
    unsigned prefix;
    std::optional<std::string> gateway;
  } cases[] = {
      {"192.168.1.10", 24, "192.168.1.1"},
      {"10.20.0.37", 16, "10.20.0.254"},
      {"127.0.0.1", 8, std::nullopt},      // the loopback network's own entry
      {"192.168.1.99", 24, std::nullopt},  // no row for this address: defaults
      {" 192.168.1.10", 24, std::nullopt},  // the interface column must match exactly
  };
  // SCOPED_TRACE puts the case's address into any failure message, since the loop shares one set
  // of checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lan);
    const auto facts = route_facts(rows, c.lan);
    EXPECT_EQ(facts.own_prefix, c.prefix);
    EXPECT_EQ(facts.gateway, c.gateway);
  }
}

TEST(RouteFacts, RowRules) {
  using Rows = std::vector<platform::RouteRow>;
  const std::string pc = "10.20.30.40";
  const struct {
    const char* name;
    Rows rows;
    unsigned prefix;
    std::optional<std::string> gateway;
  } cases[] = {
      {"on-link default gives no gateway; a later addressed one does",
       {{"0.0.0.0", "0.0.0.0", "On-link", pc}, {"0.0.0.0", "0.0.0.0", "10.20.0.1", pc}, {"0.0.0.0", "0.0.0.0", "10.20.0.2", pc}},
       24, "10.20.0.1"},
      {"longest prefix among the subnets that hold the address",
       {{"10.0.0.0", "255.0.0.0", "On-link", pc}, {"10.20.30.0", "255.255.255.128", "On-link", pc},
        {"10.20.0.0", "255.255.0.0", "On-link", pc}},
       25, std::nullopt},
      {"host routes, multicast and non-contiguous masks do not count",
       {{"10.20.30.40", "255.255.255.255", "On-link", pc}, {"224.0.0.0", "240.0.0.0", "On-link", pc},
        {"10.20.0.0", "255.0.255.0", "On-link", pc}},
       24, std::nullopt},
      {"a subnet that does not hold the address does not count",
       {{"10.20.31.0", "255.255.255.0", "On-link", pc}}, 24, std::nullopt},
      {"unreadable fields are skipped",
       {{"default", "0.0.0.0", "10.20.0.1", pc}, {"0.0.0.0", "0", "10.20.0.1", pc}, {"10.20.30.0", "/24", "x", pc}},
       24, std::nullopt},
      {"other interfaces are ignored",
       {{"0.0.0.0", "0.0.0.0", "10.99.0.1", "10.99.0.5"}, {"10.20.30.0", "255.255.255.224", "On-link", "10.20.30.41"}},
       24, std::nullopt},
  };
  // Each case runs against the same PC address, so every row in a case that names another
  // interface must be ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = route_facts(c.rows, pc);
    EXPECT_EQ(facts.own_prefix, c.prefix);
    EXPECT_EQ(facts.gateway, c.gateway);
  }
}

// Only lines of at least five whitespace-separated fields become rows: "a b c d" is dropped, the
// tab line and the line starting with invalid bytes are kept, and the last line counts without a
// line feed, so three rows remain with the fourth field as the interface.
TEST(RouteListing, FieldsOfLongLinesOnly) {
  const auto rows = parse_route_listing("a b c d\r\n  w\tx  y z  q\r\n\xFF\xFE 1 2 3 4\nlast 1 2 3 4");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].destination, "w");
  EXPECT_EQ(rows[0].interface_address, "z");
  EXPECT_EQ(rows[2].interface_address, "3");
}

// The recorded listing yields exactly two neighbours, and their MACs come back lowercase and
// colon-separated whatever form the listing used.
TEST(ArpTable, RecordedListingKeepsTheUsableNeighbours) {
  const auto pairs = usable_arp_pairs(parse_arp_listing(fixture("arp-a-N.txt")));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].address, "192.168.1.1");
  EXPECT_EQ(pairs[0].mac, "a0:63:91:2b:3c:4d");
  EXPECT_EQ(pairs[1].address, "192.168.1.20");
  EXPECT_EQ(pairs[1].mac, "00:1b:21:3a:4b:5c");
}

TEST(ArpTable, AddressAndMacRules) {
  const struct {
    const char* address;
    const char* physical;
    const char* mac;  // nullptr: not usable
  } cases[] = {
      {"192.168.1.7", "A0-63-91-2B-3C-4D", "a0:63:91:2b:3c:4d"},
      {"192.168.1.7", "a0:63:91:2b:3c:4d", "a0:63:91:2b:3c:4d"},
      {"192.168.1.7", "ff-ff-ff-ff-ff-ff", nullptr},
      {"192.168.1.7", "FF:FF:FF:FF:FF:FF", nullptr},
      {"192.168.1.7", "00-00-00-00-00-00", nullptr},
      {"192.168.1.7", "01-00-5E-7f-ff-fa", nullptr},  // IPv4 multicast MAC, any case
      {"192.168.1.7", "01-00-5f-00-00-01", "01:00:5f:00:00:01"},
      {"192.168.1.7", "a0-63-91-2b-3c", nullptr},
      {"192.168.1.7", "a0-63-91-2b-3c-4d-5e", nullptr},
      {"192.168.1.7", "a0-63-91-2b-3c-4g", nullptr},
      {"192.168.1.7", "a063.912b.3c4d", nullptr},
      {"192.168.1.7", "a0-63-91-2b-3c-4", nullptr},
      {"192.168.1.7", "invalid", nullptr},
      {"192.168.1.255", "a0-63-91-2b-3c-4d", nullptr},  // broadcast-looking address
      {"10.0.0.255", "a0-63-91-2b-3c-4d", nullptr},
      {"224.0.0.22", "a0-63-91-2b-3c-4d", nullptr},
      {"239.255.255.250", "a0-63-91-2b-3c-4d", nullptr},
      {"240.0.0.1", "a0-63-91-2b-3c-4d", "a0:63:91:2b:3c:4d"},
      {"192.168.1.256", "a0-63-91-2b-3c-4d", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.physical);
    const auto pairs = usable_arp_pairs({{c.address, c.physical}});
    if (c.mac == nullptr) {
      EXPECT_TRUE(pairs.empty());
    } else {
      ASSERT_EQ(pairs.size(), 1u);
      EXPECT_EQ(pairs[0].mac, c.mac);
    }
  }
}

TEST(ArpListing, OnlyLinesStartingWithAnAddress) {
  const auto rows = parse_arp_listing("Interface: 192.168.1.10 --- 0xc\r\n  192.168.1.1\r\n  10.0.0.1 aa-bb\r\nx 1.2.3.4 y\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, "10.0.0.1");
  EXPECT_EQ(rows[0].physical_address, "aa-bb");
}

// The English listing supplies all four fields, so present() holds.
TEST(WifiDetails, RecordedWirelessListing) {
  const auto wifi = wifi_details(parse_wlan_listing(fixture("netsh-wlan-show-interfaces.txt")));
  EXPECT_EQ(wifi.ssid, "ShopNet Till 4");
  EXPECT_EQ(wifi.bssid, "9c:53:22:aa:bb:cc");
  EXPECT_EQ(wifi.signal_pct, 87u);
  EXPECT_EQ(wifi.channel, 44u);
  EXPECT_TRUE(wifi.present());
}

// German, French and Spanish tills translate netsh's keys (Kanal, Canal, Señal, BSSID AP) but
// not the values.
TEST(WifiDetails, RecordedLocalisedListings) {
  const struct {
    const char* file;
    const char* ssid;
    const char* bssid;
    uint32_t signal;
    uint32_t channel;
  } cases[] = {
      {"netsh-wlan-show-interfaces-de.txt", "Kasse Filiale 12", "9c:53:22:aa:bb:cc", 87, 44},
      {"netsh-wlan-show-interfaces-fr.txt", "Caisse 3", "9c:53:22:aa:bb:dd", 62, 6},
      {"netsh-wlan-show-interfaces-es.txt", "Tienda Centro", "10:27:f5:01:02:03", 91, 36},
  };
  // Localised listings must give the same values as the English one, read under their translated
  // keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto wifi = wifi_details(parse_wlan_listing(fixture(c.file)));
    EXPECT_EQ(wifi.ssid, c.ssid);
    EXPECT_EQ(wifi.bssid, c.bssid);
    EXPECT_EQ(wifi.signal_pct, c.signal);
    EXPECT_EQ(wifi.channel, c.channel);
  }
}

// With several adapters, wlan_fields_of_adapter keeps only the block opened by that adapter's Name
// line, so a field missing from that block stays empty even if another block has it.
TEST(WifiDetails, TheAdaptersOwnBlockOfSeveral) {
  const std::string two = "There are 2 interfaces on the system:\r\n\r\n"
                          "    Name : Wi-Fi\r\n    SSID : Front\r\n    Channel : 1\r\n\r\n"
                          "    Name : Wi-Fi 2\r\n    SSID : Back\r\n    Signal : 40%\r\n";
  const auto fields = parse_wlan_listing(two);
  EXPECT_EQ(wifi_details(wlan_fields_of_adapter(fields, "Wi-Fi")).ssid, "Front");
  EXPECT_EQ(wifi_details(wlan_fields_of_adapter(fields, "Wi-Fi")).signal_pct, std::nullopt);
  EXPECT_EQ(wifi_details(wlan_fields_of_adapter(fields, "Wi-Fi 2")).ssid, "Back");
  EXPECT_EQ(wifi_details(wlan_fields_of_adapter(fields, "Wi-Fi 2")).channel, std::nullopt);
  // An adapter netsh does not name: every line, later ones winning, as before.
  EXPECT_EQ(wifi_details(wlan_fields_of_adapter(fields, "WLAN")).ssid, "Back");
  const auto french = parse_wlan_listing(fixture("netsh-wlan-show-interfaces-fr.txt"));
  EXPECT_EQ(wifi_details(wlan_fields_of_adapter(french, "Wi-Fi")).ssid, "Caisse 3");
}

// A value is everything after the first colon, trimmed; keys match exactly; Signal and Channel
// must be plain unsigned numbers that fit in 32 bits, Signal followed by one or more percent
// signs, so 4294967296 and -5 are refused.
TEST(WifiDetails, LineRules) {
  const struct {
    const char* text;
    const char* ssid;
    const char* bssid;
    std::optional<uint32_t> signal;
    std::optional<uint32_t> channel;
  } cases[] = {
      {"SSID : My: Net\nBSSID: aa\n", "My: Net", "aa", std::nullopt, std::nullopt},  // value after the first colon
      {"BSSID : aa\n AP BSSID : bb \n", "", "bb", std::nullopt, std::nullopt},        // later lines win
      {"SSID : one\nSSID : two\n", "two", "", std::nullopt, std::nullopt},
      {"ssid : lower\nSSID\n", "", "", std::nullopt, std::nullopt},                   // keys match exactly
      {"Signal : 87 %\nChannel : 6\n", "", "", 87u, 6u},
      {"Signal : 100%%\n", "", "", 100u, std::nullopt},
      {"Signal : %\nChannel : 44%\n", "", "", std::nullopt, std::nullopt},
      {"Signal : -5%\nChannel : 4294967296\n", "", "", std::nullopt, std::nullopt},
      {"Signal : 4294967295%\nChannel : 0\n", "", "", 4294967295u, 0u},
      {"Signal:\nChannel\n", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto wifi = wifi_details(parse_wlan_listing(c.text));
    EXPECT_EQ(wifi.ssid, c.ssid);
    EXPECT_EQ(wifi.bssid, c.bssid);
    EXPECT_EQ(wifi.signal_pct, c.signal);
    EXPECT_EQ(wifi.channel, c.channel);
    // present() depends only on SSID or BSSID being non-empty; a signal or channel alone does not
    // make it true.
    EXPECT_EQ(wifi.present(), *c.ssid != '\0' || *c.bssid != '\0');
  }
}

// Case does not matter (WLAN, wlan0, LAN-WIRELESS), but spelling does: W-LAN, wlp2s0 and a Wi-Fi
// with an extra letter are not wireless.
TEST(AdapterNames, WirelessLookingNames) {
  const struct {
    const char* name;
    bool wireless;
  } cases[] = {
      {"Wi-Fi", true},       {"WLAN", true},      {"wlan0", true},       {"WiFi 2", true},
      {"Wireless Network Connection", true},      {"LAN-WIRELESS", true}, {"Ethernet 2", false},
      {"Ethernet", false},   {"", false},         {"wlp2s0", false},     {"W-LAN", false},
      {"Wi\xC3\xA4-Fi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wireless_adapter(c.name), c.wireless) << c.name;
}

// The address must match exactly; no match, like an empty adapter list, gives an empty name.
TEST(AdapterNames, AdapterHoldingTheAddress) {
  const std::vector<platform::AdapterAddress> adapters{{"lo", "127.0.0.1"}, {"Ethernet", "192.168.1.10"},
                                                       {"Wi-Fi", "192.168.1.100"}};
  EXPECT_EQ(adapter_for_address(adapters, "192.168.1.10"), "Ethernet");
  EXPECT_EQ(adapter_for_address(adapters, "192.168.1.1"), "");
  EXPECT_EQ(adapter_for_address({}, "127.0.0.1"), "");
}

}  // namespace
}  // namespace mero::netscan

namespace mero::netscan {
namespace {

// Each of the 20000 rounds adds a five-field line, a line of colons and a three-field line, and a
// one-megabyte line without a line feed follows at the end.
TEST(HostileToolText, JunkLongLinesAndInvalidUtf8) {
  using namespace std::string_literals;
  std::string junk;
  for (int i = 0; i < 20000; ++i) {
    junk += "0.0.0.0 0.0.0.0 \xC3 192.168.1.10 \xFF\xFE\x00 \r\r\n"s;
    junk += std::string(300, ':') + "\n";
    junk += "192.168.1." + std::to_string(i % 300) + " " + std::string(i % 40, 'a') + "-\xE2\x82 x\n";
  }
  junk.append(std::string(1 << 20, 'z'));  // a last line of a megabyte, no line feed
  junk.push_back('\0');

  // Only the five-field line of each round is long enough to be a route row, hence exactly 20000
  // rows.
  const auto routes = parse_route_listing(junk);
  EXPECT_EQ(routes.size(), 20000u);
  EXPECT_EQ(route_facts(routes, "192.168.1.10").gateway, std::nullopt);  // "\xC3" is no gateway

  // The address-led lines have a second field that is never a valid MAC, and some of their
  // addresses have an octet above 255, so no neighbour survives.
  const auto pairs = usable_arp_pairs(parse_arp_listing(junk));
  EXPECT_TRUE(pairs.empty());

  const auto wifi = wifi_details(parse_wlan_listing(junk));
  EXPECT_FALSE(wifi.present());
}

}  // namespace
}  // namespace mero::netscan
