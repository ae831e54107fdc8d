// Plays something listening on the hub port: it takes the agent's "GET /health" and answers with
// the input, then closes. The probe must read at most its answer limit and say "hub" exactly when
// that much of the answer names the hub.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "local/hub_probe.h"
#include "platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  using namespace mero;
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  if (!listener) __builtin_trap();
  const auto endpoint = *listener->local_addr();
  local::ProbeLimits limits;
  limits.io_timeout = 10000ms;  // generous: a busy machine must not cut an answer short
  limits.total_timeout = 10000ms;
  limits.max_answer = 4096;

  std::thread peer([&] {
    auto conn = listener->accept_for(5s);
    if (!conn) return;
    (void)conn->set_read_timeout(2s);
    std::string request;
    uint8_t chunk[512];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096) {
      auto n = conn->read_some(chunk);
      if (!n || *n == 0) break;
      request.append(reinterpret_cast<char*>(chunk), *n);
    }
    (void)conn->write_all(std::span<const uint8_t>(data, size));
  });
  const bool hub = local::probe_hub_at(endpoint, "127.0.0.1", 10000ms, limits);
  peer.join();
  const bool expected = local::answer_names_hub(std::span<const uint8_t>(data, std::min(size, limits.max_answer)));
  if (hub != expected) __builtin_trap();
  return 0;
}
