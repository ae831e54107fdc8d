// One sweep of the local IPv4 network: which hosts answer, what they have open, and how this PC
// is attached. Facts, probes, time and the outgoing messages are injected, so the whole sweep
// runs in tests on fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/netinfo.h"
#include "util/clock.h"
#include "util/json_text.h"
#include "util/result.h"

namespace mero::netscan {

inline constexpr std::chrono::seconds SWEEP_BUDGET{60};
inline constexpr uint16_t DISCOVERY_PORT = 80;

// Where the sweep reads this PC's network facts.
class SweepFacts {
 public:
  virtual ~SweepFacts() = default;
  virtual std::vector<platform::RouteRow> routes() = 0;
  virtual std::vector<platform::ArpRow> arp_entries(const std::string& interface_address) = 0;
  virtual std::vector<platform::WlanField> wlan_fields(const std::string& adapter_name) = 0;
  virtual std::vector<platform::AdapterAddress> adapters() = 0;
  // Whether the adapter is wireless: the name rule (is_wireless_adapter), and on this PC whatever
  // else the system knows.
  virtual bool wireless_adapter(const std::string& adapter_name) = 0;
};

// The facts of this PC.
SweepFacts& platform_sweep_facts();

// A TCP probe: the connect time in milliseconds, nothing when it failed. Called from many
// threads at once.
using Prober = std::function<std::optional<uint32_t>(uint32_t address, uint16_t port)>;
// Sends one compact JSON message; a failed send is the sink's own affair.
using MessageSink = std::function<void(const std::string& compact_json)>;

struct SweepRequest {
  std::optional<std::string> range;
  std::vector<uint16_t> ports;
  std::string lan_address;
  std::string adapter_name;
};

struct SweepEnv {
  SweepFacts& facts;
  Prober probe;
  Clock& clock;
  MessageSink send;
};

struct SweepHost {
  std::string address;
  std::optional<std::string> mac;
  std::vector<uint16_t> open;
  std::optional<uint32_t> rtt_ms;
  const char* via = "tcp";  // "tcp" or "arp"
};

// Runs every step and returns the result message; sends the start notice on the way. Fails
// with the text for the "fail" message.
Result<OrderedJson> run_sweep(const SweepRequest& request, SweepEnv& env);

// {"detail": ..., "netscan": state}: object form, keys sorted.
std::string sweep_status_message(std::string_view state, std::string_view detail);

}  // namespace mero::netscan
