// Fakes for sweeps in unit tests: recorded facts, a table of answering ports and a message list.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "netscan/ipv4.h"
#include "netscan/net_rules.h"
#include "netscan/sweep.h"
#include "netscan/tool_text.h"
#include "support/fixtures.h"

namespace mero::netscan::test {

inline std::string fixture(const std::string& name) { return mero::test::windows_tool_fixture(name); }

class FakeFacts final : public SweepFacts {
 public:
  // The recorded PC: Ethernet at 192.168.1.10, a second adapter at 10.20.0.37/16.
  static FakeFacts recorded() {
    FakeFacts f;
    f.route_rows = parse_route_listing(fixture("route-print-4.txt"));
    f.arp_rows = parse_arp_listing(fixture("arp-a-N.txt"));
    f.wlan = parse_wlan_listing(fixture("netsh-wlan-show-interfaces.txt"));
    f.adapter_list = {{"Ethernet", "192.168.1.10"}, {"Ethernet 2", "10.20.0.37"}, {"Loopback", "127.0.0.1"}};
    return f;
  }

  std::vector<platform::RouteRow> routes() override { return route_rows; }
  std::vector<platform::ArpRow> arp_entries(const std::string& interface_address) override {
    arp_asked_for = interface_address;
    if (on_arp) on_arp();
    return arp_rows;
  }
  std::vector<platform::WlanField> wlan_fields(const std::string& adapter_name) override {
    wlan_asked_for.push_back(adapter_name);
    return wlan;
  }
  std::vector<platform::AdapterAddress> adapters() override { return adapter_list; }
  bool wireless_adapter(const std::string& adapter_name) override {
    return is_wireless_adapter(adapter_name) || system_wireless.count(adapter_name) > 0;
  }

  std::vector<platform::RouteRow> route_rows;
  std::vector<platform::ArpRow> arp_rows;
  std::vector<platform::WlanField> wlan;
  std::vector<platform::AdapterAddress> adapter_list;
  std::set<std::string> system_wireless;  // adapters the system knows as wireless, whatever their names
  std::function<void()> on_arp;
  std::string arp_asked_for;
  std::vector<std::string> wlan_asked_for;
};

// Answers on the listed (address, port) pairs with the given round-trip time; records every
// probe. Safe to call from the pool's threads.
class FakeNetwork {
 public:
  void answer(const char* address, uint16_t port, uint32_t rtt_ms = 1) { open_[{*parse_ipv4(address), port}] = rtt_ms; }

  Prober prober(std::function<void(uint32_t, uint16_t)> on_probe = {}) {
    return [this, on_probe](uint32_t address, uint16_t port) -> std::optional<uint32_t> {
      {
        std::lock_guard guard(lock_);
        probes_.emplace_back(address, port);
      }
      if (on_probe) on_probe(address, port);
      const auto it = open_.find({address, port});
      if (it == open_.end()) return std::nullopt;
      return it->second;
    };
  }

  std::vector<std::pair<uint32_t, uint16_t>> probes() const {
    std::lock_guard guard(lock_);
    return probes_;
  }

 private:
  std::map<std::pair<uint32_t, uint16_t>, uint32_t> open_;
  mutable std::mutex lock_;
  std::vector<std::pair<uint32_t, uint16_t>> probes_;
};

class Messages {
 public:
  MessageSink sink() {
    return [this](const std::string& m) {
      std::lock_guard guard(lock_);
      list_.push_back(m);
    };
  }
  std::vector<std::string> list() const {
    std::lock_guard guard(lock_);
    return list_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> list_;
};

}  // namespace mero::netscan::test
