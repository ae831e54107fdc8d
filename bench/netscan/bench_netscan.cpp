// Wall time of /24 sweeps, against the estimate of about 4 s for discovery (253 targets in
// waves of 24 probes, each bounded by the 350 ms connect limit):
//   quiet      nobody answers: every probe runs into the connect limit
//   quiet+10   10 hosts answer on port 80 among 243 that stay silent
//   loopback   10 hosts answer on 127.0.0.0/24, everything else refuses at once
// Refuses to run outside tests/harness/netns-run: it adds a veth pair of its own and sweeps it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netscan/ipv4.h"
#include "netscan/probe.h"
#include "netscan/sweep.h"
#include "platform/net.h"
#include "platform/tool.h"

namespace {

using namespace mero;

// No routes, no neighbours, no Wi-Fi: only the probes cost time.
class NoFacts final : public netscan::SweepFacts {
 public:
  std::vector<platform::RouteRow> routes() override { return {}; }
  std::vector<platform::ArpRow> arp_entries(const std::string&) override { return {}; }
  std::vector<platform::WlanField> wlan_fields(const std::string&) override { return {}; }
  std::vector<platform::AdapterAddress> adapters() override { return {}; }
  bool wireless_adapter(const std::string&) override { return false; }
};

struct Outcome {
  double seconds = 0;
  std::size_t hosts = 0;
  std::size_t open_ports = 0;
};

Outcome sweep_once(const std::string& lan, const std::vector<uint16_t>& ports) {
  NoFacts facts;
  netscan::SweepEnv env{facts, netscan::probe_tcp, system_clock(), [](const std::string&) {}};
  const auto started = std::chrono::steady_clock::now();
  auto result = netscan::run_sweep({std::nullopt, ports, lan, ""}, env);
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result) {
    o.hosts = (*result)["hosts"].size();
    for (const auto& h : (*result)["hosts"]) o.open_ports += h["open"].size();
  }
  return o;
}

void report(const char* name, const std::string& lan, const std::vector<uint16_t>& ports, int runs) {
  std::vector<double> times;
  Outcome last;
  for (int i = 0; i < runs; ++i) {
    last = sweep_once(lan, ports);
    times.push_back(last.seconds);
  }
  std::sort(times.begin(), times.end());
  std::printf("%-10s hosts %2zu  open ports %3zu  wall min %.2f s  median %.2f s  max %.2f s\n", name, last.hosts,
              last.open_ports, times.front(), times[times.size() / 2], times.back());
}

std::vector<net::TcpListener> listen_on(const std::string& prefix, int first, int count, uint16_t port) {
  std::vector<net::TcpListener> listeners;
  for (int i = first; i < first + count; ++i) {
    auto address = net::SocketAddr::parse_ip(prefix + std::to_string(i), port);
    auto l = net::TcpListener::bind(*address);
    if (!l) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", address->to_string().c_str(), l.error().message.c_str());
      std::exit(1);
    }
    listeners.push_back(std::move(*l));
  }
  return listeners;
}

}  // namespace

int main(int argc, char** argv) {
  const char* in_netns = std::getenv("MERO_IN_NETNS");
  if (in_netns == nullptr || std::string(in_netns) != "1") {
    std::fprintf(stderr, "run me inside tests/harness/netns-run\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  // 10.99.0.0/24 on one end of a veth pair whose other end holds no address: address lookups
  // for the other hosts go unanswered, so every probe there runs into the connect limit.
  platform::run_tool("ip", {"link", "add", "quiet0", "type", "veth", "peer", "name", "quiet1"});
  platform::run_tool("ip", {"addr", "add", "10.99.0.1/24", "dev", "quiet0"});
  platform::run_tool("ip", {"link", "set", "quiet1", "up"});
  platform::run_tool("ip", {"link", "set", "quiet0", "up"});

  const std::vector<uint16_t> default_ports = {22, 53, 80, 443, 445, 515, 554, 631, 3389, 5555, 8080, 8787, 8790, 9100};
  std::printf("estimate: discovery of 253 targets ~ %d waves x 350 ms = %.2f s\n", (253 + 23) / 24,
              ((253 + 23) / 24) * 0.35);
  report("quiet", "10.99.0.1", default_ports, runs);

  for (int i = 2; i <= 11; ++i) {
    platform::run_tool("ip", {"addr", "add", "10.99.0." + std::to_string(i) + "/32", "dev", "quiet0"});
  }
  {
    const auto web = listen_on("10.99.0.", 2, 10, 80);
    report("quiet+10", "10.99.0.1", default_ports, runs);
  }
  {
    const auto web = listen_on("127.0.0.", 2, 10, 80);
    const auto printers = listen_on("127.0.0.", 2, 10, 9100);
    report("loopback", "127.0.0.1", default_ports, runs);
  }
  return 0;
}
