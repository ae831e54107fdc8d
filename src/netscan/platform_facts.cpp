// The sweep's facts from this PC's platform layer.
#include "netscan/net_rules.h"
#include "netscan/sweep.h"
#include "platform/netinfo.h"

namespace mero::netscan {
namespace {

class PlatformSweepFacts final : public SweepFacts {
 public:
  std::vector<platform::RouteRow> routes() override { return platform::ipv4_routes(); }
  std::vector<platform::ArpRow> arp_entries(const std::string& interface_address) override {
    return platform::arp_entries(interface_address);
  }
  std::vector<platform::WlanField> wlan_fields(const std::string& adapter_name) override {
    return platform::wlan_fields(adapter_name);
  }
  std::vector<platform::AdapterAddress> adapters() override { return platform::adapter_addresses(); }
  bool wireless_adapter(const std::string& adapter_name) override {
    return is_wireless_adapter(adapter_name) || platform::adapter_is_wireless(adapter_name);
  }
};

}  // namespace

SweepFacts& platform_sweep_facts() {
  static PlatformSweepFacts facts;
  return facts;
}

}  // namespace mero::netscan
