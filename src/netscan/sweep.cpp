#include "netscan/sweep.h"

#include <algorithm>

#include <fmt/format.h>

#include "netscan/ipv4.h"
#include "netscan/net_rules.h"
#include "netscan/probe.h"
#include "netscan/sweep_plan.h"
#include "util/utf8.h"

namespace mero::netscan {
namespace {

using std::chrono::milliseconds;

OrderedJson host_json(const SweepHost& host) {
  OrderedJson h;
  h["ip"] = host.address;
  if (host.mac) h["mac"] = *host.mac;
  h["open"] = host.open;
  if (host.rtt_ms) h["rtt"] = *host.rtt_ms;
  h["via"] = host.via;
  return h;
}

OrderedJson self_json(const std::string& ip, const RouteFacts& route, const std::string& adapter,
                      const std::optional<WifiDetails>& wifi, bool wireless) {
  OrderedJson self;
  self["ip"] = ip;
  self["prefix"] = route.own_prefix;
  if (route.gateway) self["gw"] = *route.gateway;
  self["iface"] = adapter;
  if (wifi && wifi->present()) {
    OrderedJson w;
    w["ssid"] = wifi->ssid;
    w["bssid"] = wifi->bssid;
    if (wifi->signal_pct) w["signalPct"] = *wifi->signal_pct;
    if (wifi->channel) w["channel"] = *wifi->channel;
    self["wifi"] = std::move(w);
  }
  self["type"] = wireless ? "wifi" : "ethernet";
  return self;
}

}  // namespace

std::string sweep_status_message(std::string_view state, std::string_view detail) {
  Json message;
  message["detail"] = std::string(detail);
  message["netscan"] = std::string(state);
  return to_compact_json(message);
}

Result<OrderedJson> run_sweep(const SweepRequest& request, SweepEnv& env) {
  const auto started = env.clock.now();
  const auto elapsed = [&] { return env.clock.now() - started; };
  const auto over_budget = [&] { return elapsed() > SWEEP_BUDGET; };

  // Where this PC sits.
  const RouteFacts route = route_facts(env.facts.routes(), request.lan_address);
  const auto pc = parse_ipv4(trim_unicode(request.lan_address));
  if (!pc) return fail("this PC has no address on a network");
  const std::string pc_text = ipv4_text(*pc);

  auto range = resolve_range(request.range, *pc, route.own_prefix);
  if (!range) return fail(std::move(range).error());
  const std::vector<uint32_t> targets = sweep_targets(*range, *pc);
  env.send(sweep_status_message("started", fmt::format("{}, {} addresses", range->text, targets.size())));

  // Discovery: who answers on the discovery port.
  std::vector<std::optional<uint32_t>> answers(targets.size());
  run_pool(targets.size(), [&](std::size_t i) {
    if (!over_budget()) answers[i] = env.probe(targets[i], DISCOVERY_PORT);
  });
  std::vector<SweepHost> hosts;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (answers[i]) hosts.push_back({ipv4_text(targets[i]), std::nullopt, {}, answers[i], "tcp"});
  }

  // Neighbours the system already knows.
  const std::vector<ArpPair> pairs = usable_arp_pairs(env.facts.arp_entries(pc_text));
  for (const auto& pair : pairs) {
    const auto address = parse_ipv4(pair.address);
    if (targets.empty() || !address || *address < targets.front() || *address > targets.back() || *address == *pc) {
      continue;
    }
    const auto known = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.address == pair.address; });
    if (known != hosts.end()) {
      known->mac = pair.mac;
    } else {
      hosts.push_back({pair.address, pair.mac, {}, std::nullopt, "arp"});
    }
  }

  // Ports, host by host.
  const std::vector<uint16_t>& ports = request.ports;
  if (!ports.empty() && !hosts.empty()) {
    std::vector<uint32_t> host_numbers;
    for (const auto& h : hosts) host_numbers.push_back(*parse_ipv4(h.address));
    std::vector<char> open(hosts.size() * ports.size(), 0);
    run_pool(open.size(), [&](std::size_t i) {
      if (over_budget()) return;
      if (env.probe(host_numbers[i / ports.size()], ports[i % ports.size()])) open[i] = 1;
    });
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i]) hosts[i / ports.size()].open.push_back(ports[i % ports.size()]);
    }
  }
  for (auto& h : hosts) {
    std::sort(h.open.begin(), h.open.end());
    h.open.erase(std::unique(h.open.begin(), h.open.end()), h.open.end());
  }
  std::sort(hosts.begin(), hosts.end(),
            [](const auto& a, const auto& b) { return *parse_ipv4(a.address) < *parse_ipv4(b.address); });

  // How this PC is attached.
  const bool wireless = env.facts.wireless_adapter(request.adapter_name);
  std::optional<WifiDetails> wifi;
  if (wireless) wifi = wifi_details(env.facts.wlan_fields(request.adapter_name));

  const auto ms = std::chrono::duration_cast<milliseconds>(elapsed()).count();
  OrderedJson result;
  result["netscan"] = "done";
  result["detail"] = fmt::format("{} found on {} in {:.1f} s", hosts.size(), range->text, static_cast<double>(ms) / 1000.0);
  result["range"] = range->text;
  result["self"] = self_json(pc_text, route, request.adapter_name, wifi, wireless);
  OrderedJson host_list = OrderedJson::array();
  for (const auto& h : hosts) host_list.push_back(host_json(h));
  result["hosts"] = std::move(host_list);
  result["arp"] = !pairs.empty();
  result["ports"] = ports;
  result["ms"] = ms;
  result["cut"] = over_budget();
  return result;
}

}  // namespace mero::netscan
