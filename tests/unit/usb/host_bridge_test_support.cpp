/*
 * Runs a bridge worker function on its own thread for tests, and polls a StatusLog until enough
 * reports arrive. RunningBridge builds a BridgeContext from the bind parameters, the log's sink
 * and an optional clock, then gives a copy to the thread. The thread sets a shared atomic flag
 * when the worker returns, and stop() and finished() read that flag. in_state, wait_count and
 * eventually all poll every 10 ms against a real steady-clock deadline.
 */
#include "host_bridge_test_support.h"

namespace mero::usb::test_support {

uint16_t closed_port() {
  // Binding port 0 lets the system pick a free port. The listener closes on return, leaving a port
  // that nothing listens on.
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  return listener->local_addr()->port();
}

UsbBindParams host_request(std::string bridge_id, std::string mode, uint16_t relay_port) {
  UsbBindParams p;
  p.bridge_id = std::move(bridge_id);
  p.role = "host";
  p.mode = std::move(mode);
  p.device_id = "1-4";
  p.relay_host = "127.0.0.1";
  p.relay_port = relay_port;
  p.token = "tok";
  return p;
}

RunningBridge::RunningBridge(UsbBindParams params, StatusLog& log, std::function<void(const BridgeContext&)> worker,
                             Clock* clock) {
  context_.params = std::move(params);
  context_.sink = std::make_shared<const StatusSink>(log.sink());
  if (clock != nullptr) context_.clock = clock;
  // The thread owns copies of the context, the worker and the shared flag pointer, so the flag
  // outlives this object if the thread runs on.
  thread_ = std::thread([context = context_, worker = std::move(worker), finished = finished_] {
    worker(context);
    finished->store(true);
  });
}

RunningBridge::~RunningBridge() {
  // The stop request comes before the join; the join then waits for the worker to return. The
  // joinable check covers a thread that stop() already joined.
  context_.stop.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool RunningBridge::stop(std::chrono::milliseconds limit) {
  context_.stop.request_stop();
  const bool ended = eventually([this] { return finished_->load(); }, limit);
  // The thread is joined only if the worker ended in time; otherwise it stays joinable and the
  // destructor joins it later.
  if (ended) thread_.join();
  return ended;
}

std::vector<BridgeStatus> in_state(const StatusLog& log, const std::string& state) {
  std::vector<BridgeStatus> out;
  for (const auto& s : log.all()) {
    if (s.state == state) out.push_back(s);
  }
  return out;
}

bool wait_count(const StatusLog& log, const std::string& state, std::size_t n, std::chrono::milliseconds limit) {
  return eventually([&] { return in_state(log, state).size() >= n; }, limit);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mero::usb::test_support
