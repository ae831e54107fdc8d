#include "netscan/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "netscan/net_rules.h"
#include "support/fake_clock.h"
#include "sweep_fakes.h"

namespace mero::netscan {
namespace {

using namespace std::chrono_literals;
using test::FakeFacts;
using test::FakeNetwork;
using test::Messages;

struct SweepRun {
  Result<OrderedJson> result = fail("not run");
  std::vector<std::string> messages;
  std::string result_text() const { return result ? to_compact_json(*result) : "fail: " + result.error(); }
};

SweepRun sweep(FakeFacts& facts, const Prober& probe, mero::test::FakeClock& clock, SweepRequest request) {
  Messages messages;
  SweepEnv env{facts, probe, clock, messages.sink()};
  SweepRun run;
  run.result = run_sweep(request, env);
  run.messages = messages.list();
  return run;
}

TEST(Sweep, OwnNetworkWithTcpAndArpHostsAndPorts) {
  auto facts = FakeFacts::recorded();
  facts.arp_rows.push_back({"192.168.1.10", "02-00-00-00-00-10"});  // the PC itself never becomes a host
  FakeNetwork net;
  net.answer("192.168.1.1", 80, 3);
  net.answer("192.168.1.1", 22);
  net.answer("192.168.1.50", 80, 7);
  net.answer("192.168.1.50", 9100);
  net.answer("192.168.1.100", 80, 2);  // sorts after .50 as a number, before it as text
  net.answer("192.168.1.20", 9100);    // found through ARP only, but has a port open
  mero::test::FakeClock clock;
  // Every probe takes 5 ms of (fake) time: 253 discovery probes and 4 hosts x 3 ports.
  const auto run = sweep(facts, net.prober([&](uint32_t, uint16_t) { clock.advance(5ms); }), clock,
                         {std::nullopt, {80, 9100, 22}, "192.168.1.10", "Ethernet"});

  EXPECT_EQ(run.messages, (std::vector<std::string>{R"({"detail":"192.168.1.0/24, 253 addresses","netscan":"started"})"}));
  EXPECT_EQ(run.result_text(),
            R"({"netscan":"done","detail":"4 found on 192.168.1.0/24 in 1.3 s","range":"192.168.1.0/24",)"
            R"("self":{"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"Ethernet","type":"ethernet"},)"
            R"("hosts":[{"ip":"192.168.1.1","mac":"a0:63:91:2b:3c:4d","open":[22,80],"rtt":3,"via":"tcp"},)"
            R"({"ip":"192.168.1.20","mac":"00:1b:21:3a:4b:5c","open":[9100],"via":"arp"},)"
            R"({"ip":"192.168.1.50","open":[80,9100],"rtt":7,"via":"tcp"},)"
            R"({"ip":"192.168.1.100","open":[80],"rtt":2,"via":"tcp"}],)"
            R"("arp":true,"ports":[80,9100,22],"ms":1325,"cut":false})");

  const auto probes = net.probes();
  ASSERT_EQ(probes.size(), 253u + 12u);
  const auto self = *parse_ipv4("192.168.1.10");
  EXPECT_TRUE(std::none_of(probes.begin(), probes.end(), [&](const auto& p) { return p.first == self; }));
  EXPECT_TRUE(std::all_of(probes.begin(), probes.begin() + 253, [](const auto& p) { return p.second == 80; }));
  EXPECT_EQ(facts.arp_asked_for, "192.168.1.10");
  EXPECT_TRUE(facts.wlan_asked_for.empty());  // not a wireless adapter
}

TEST(Sweep, WideOwnSubnetIsReportedButOnlyItsSlash24Swept) {
  auto facts = FakeFacts::recorded();
  facts.arp_rows.clear();
  FakeNetwork net;
  mero::test::FakeClock clock;
  const auto run = sweep(facts, net.prober(), clock, {std::nullopt, {}, "10.20.0.37", "Ethernet 2"});
  EXPECT_EQ(run.messages, (std::vector<std::string>{R"({"detail":"10.20.0.0/24, 253 addresses","netscan":"started"})"}));
  EXPECT_EQ(run.result_text(),
            R"({"netscan":"done","detail":"0 found on 10.20.0.0/24 in 0.0 s","range":"10.20.0.0/24",)"
            R"("self":{"ip":"10.20.0.37","prefix":16,"gw":"10.20.0.254","iface":"Ethernet 2","type":"ethernet"},)"
            R"("hosts":[],"arp":false,"ports":[],"ms":0,"cut":false})");
}

TEST(Sweep, LoopbackFallbackSweepsItsSlash24) {
  auto facts = FakeFacts::recorded();
  FakeNetwork net;
  net.answer("127.0.0.5", 80);
  mero::test::FakeClock clock;
  const auto run = sweep(facts, net.prober(), clock, {std::nullopt, {}, "127.0.0.1", "Loopback"});
  ASSERT_TRUE(run.result.ok());
  const auto& r = *run.result;
  EXPECT_EQ(r["range"], "127.0.0.0/24");
  EXPECT_EQ(r["self"]["prefix"], 8);  // the loopback network's own route
  EXPECT_FALSE(r["self"].contains("gw"));
  ASSERT_EQ(r["hosts"].size(), 1u);
  EXPECT_EQ(r["hosts"][0]["ip"], "127.0.0.5");
  EXPECT_FALSE(r["hosts"][0].contains("mac"));  // the ARP rows belong to another network
}

TEST(Sweep, NamedRangeProbesOnlyItsAddressesAndMergesOnlyItsNeighbours) {
  auto facts = FakeFacts::recorded();
  facts.arp_rows.push_back({"192.168.5.70", "02-00-00-00-00-70"});
  facts.arp_rows.push_back({"192.168.5.64", "02-00-00-00-00-64"});  // the network address itself
  facts.arp_rows.push_back({"192.168.5.70", "02-00-00-00-00-71"});  // a later row for the same host wins
  facts.arp_rows.push_back({"192.168.5.79", "02-00-00-00-00-79"});  // the broadcast address
  FakeNetwork net;
  net.answer("192.168.5.66", 80);
  mero::test::FakeClock clock;
  const auto run = sweep(facts, net.prober(), clock, {"192.168.5.77/28", {}, "192.168.1.10", "Ethernet"});
  EXPECT_EQ(run.messages, (std::vector<std::string>{R"({"detail":"192.168.5.64/28, 14 addresses","netscan":"started"})"}));
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(to_compact_json((*run.result)["hosts"]),
            R"([{"ip":"192.168.5.66","open":[],"rtt":1,"via":"tcp"},)"
            R"({"ip":"192.168.5.70","mac":"02:00:00:00:00:71","open":[],"via":"arp"}])");
  EXPECT_EQ((*run.result)["arp"], true);
  for (const auto& [address, port] : net.probes()) {
    EXPECT_GE(address, *parse_ipv4("192.168.5.65"));
    EXPECT_LE(address, *parse_ipv4("192.168.5.78"));
  }
}

TEST(Sweep, UsableArpRowsOutsideTheRangeStillSetTheArpFlag) {
  auto facts = FakeFacts::recorded();
  FakeNetwork net;
  mero::test::FakeClock clock;
  const auto run = sweep(facts, net.prober(), clock, {"10.9.9.0/30", {}, "192.168.1.10", "Ethernet"});
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ((*run.result)["hosts"].size(), 0u);
  EXPECT_EQ((*run.result)["arp"], true);
}

TEST(Sweep, FailuresSendNoStartNotice) {
  const struct {
    std::optional<std::string> range;
    const char* lan;
    const char* error;
  } cases[] = {
      {std::nullopt, "", "this PC has no address on a network"},
      {std::nullopt, "fe80::1", "this PC has no address on a network"},
      {"192.168.1.0/24", "192.168.1.1000", "this PC has no address on a network"},
      {"8.8.8.0/24", "192.168.1.10", "only a private range can be swept: 8.8.8.0/24"},
      {"tills", "192.168.1.10", "not a network: tills"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lan);
    auto facts = FakeFacts::recorded();
    FakeNetwork net;
    mero::test::FakeClock clock;
    const auto run = sweep(facts, net.prober(), clock, {c.range, {80}, c.lan, ""});
    EXPECT_EQ(run.result_text(), std::string("fail: ") + c.error);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_TRUE(net.probes().empty());
  }
}

TEST(Sweep, BudgetRunsOutBeforePortProbing) {
  auto facts = FakeFacts::recorded();
  mero::test::FakeClock clock;
  facts.on_arp = [&] { clock.advance(60s + 1ms); };  // discovery took the whole minute
  FakeNetwork net;
  net.answer("192.168.1.1", 80);
  net.answer("192.168.1.1", 22);
  const auto run = sweep(facts, net.prober(), clock, {std::nullopt, {22}, "192.168.1.10", "Ethernet"});
  ASSERT_TRUE(run.result.ok());
  const auto& r = *run.result;
  EXPECT_EQ(r["cut"], true);
  EXPECT_EQ(r["ms"], 60001);
  EXPECT_EQ(r["detail"], "2 found on 192.168.1.0/24 in 60.0 s");
  EXPECT_EQ(to_compact_json(r["hosts"][0]["open"]), "[]");  // port 22 never probed
  EXPECT_EQ(net.probes().size(), 253u);
}

TEST(Sweep, BudgetRunsOutDuringDiscovery) {
  auto facts = FakeFacts::recorded();
  facts.arp_rows.clear();
  mero::test::FakeClock clock;
  FakeNetwork net;
  for (int i = 1; i <= 254; ++i) net.answer(("192.168.1." + std::to_string(i)).c_str(), 80);
  // Each probe costs a second: after about a minute the rest of the targets are left alone.
  const auto run = sweep(facts, net.prober([&](uint32_t, uint16_t) { clock.advance(1s); }), clock,
                         {std::nullopt, {80}, "192.168.1.10", "Ethernet"});
  ASSERT_TRUE(run.result.ok());
  const auto& r = *run.result;
  EXPECT_EQ(r["cut"], true);
  const std::size_t found = r["hosts"].size();
  EXPECT_GE(found, 61u);
  EXPECT_LE(found, 60u + 24u);  // at most one probe per pool thread past the line
  EXPECT_EQ(net.probes().size(), found);  // no port probing once over budget
}

TEST(Sweep, ZeroPortsFindHostsWithoutProbingPorts) {
  auto facts = FakeFacts::recorded();
  FakeNetwork net;
  net.answer("192.168.1.1", 80);
  mero::test::FakeClock clock;
  const auto run = sweep(facts, net.prober(), clock, {std::nullopt, {}, "192.168.1.10", "Ethernet"});
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(to_compact_json((*run.result)["hosts"]),
            R"([{"ip":"192.168.1.1","mac":"a0:63:91:2b:3c:4d","open":[],"rtt":1,"via":"tcp"},)"
            R"({"ip":"192.168.1.20","mac":"00:1b:21:3a:4b:5c","open":[],"via":"arp"}])");
  EXPECT_EQ(net.probes().size(), 253u);
}

TEST(Sweep, DuplicatePortsAreProbedButListedOnce) {
  auto facts = FakeFacts::recorded();
  facts.arp_rows.clear();
  FakeNetwork net;
  net.answer("192.168.1.1", 80);
  net.answer("192.168.1.1", 443);
  mero::test::FakeClock clock;
  const auto run = sweep(facts, net.prober(), clock, {std::nullopt, {443, 80, 443}, "192.168.1.10", "Ethernet"});
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(to_compact_json((*run.result)["hosts"][0]["open"]), "[80,443]");
  EXPECT_EQ(to_compact_json((*run.result)["ports"]), "[443,80,443]");
}

TEST(Sweep, WirelessAdapterAddsWifiDetails) {
  const struct {
    const char* adapter;
    std::vector<platform::WlanField> fields;
    const char* self;
    bool system_wireless = false;
  } cases[] = {
      {"Wi-Fi", parse_wlan_listing(test::fixture("netsh-wlan-show-interfaces.txt")),
       R"({"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"Wi-Fi",)"
       R"("wifi":{"ssid":"ShopNet Till 4","bssid":"9c:53:22:aa:bb:cc","signalPct":87,"channel":44},"type":"wifi"})"},
      {"WLAN", {{"SSID", "Till"}, {"Signal", "n/a"}},
       R"({"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"WLAN",)"
       R"("wifi":{"ssid":"Till","bssid":""},"type":"wifi"})"},
      {"WLAN", {{"Signal", "90%"}},  // nothing names the network: no "wifi" object
       R"({"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"WLAN","type":"wifi"})"},
      {"Ethernet 2", parse_wlan_listing(test::fixture("netsh-wlan-show-interfaces.txt")),
       R"({"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"Ethernet 2","type":"ethernet"})"},
      {"", {}, R"({"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"","type":"ethernet"})"},
      // A name the rule does not know, but the system does (a Linux kernel name).
      {"wlp2s0", {{"SSID", "Till"}, {"BSSID", "9c:53:22:aa:bb:cc"}},
       R"({"ip":"192.168.1.10","prefix":24,"gw":"192.168.1.1","iface":"wlp2s0",)"
       R"("wifi":{"ssid":"Till","bssid":"9c:53:22:aa:bb:cc"},"type":"wifi"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    auto facts = FakeFacts::recorded();
    facts.wlan = c.fields;
    if (c.system_wireless) facts.system_wireless.insert(c.adapter);
    FakeNetwork net;
    mero::test::FakeClock clock;
    const auto run = sweep(facts, net.prober(), clock, {std::nullopt, {}, "192.168.1.10", c.adapter});
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(to_compact_json((*run.result)["self"]), c.self);
    EXPECT_EQ(facts.wlan_asked_for.size(), is_wireless_adapter(c.adapter) || c.system_wireless ? 1u : 0u);
  }
}

}  // namespace
}  // namespace mero::netscan
