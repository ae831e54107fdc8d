#include "usbip/usbip_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "relay_client/relay_reader.h"
#include "usbip/usbip_reply_sink.h"

namespace mero::usb {
namespace {

using namespace usbip;

bool is_wait(const net::IoError& e) {
  return e.kind == net::IoKind::TimedOut || e.kind == net::IoKind::WouldBlock || e.kind == net::IoKind::Interrupted;
}

// Sleeps in slices so that a stop request is noticed.
void pause(const BridgeContext& bridge, std::chrono::milliseconds total) {
  while (total.count() > 0 && !bridge.stopping()) {
    const auto step = std::min(total, std::chrono::milliseconds(100));
    bridge.clock->sleep_for(step);
    total -= step;
  }
}

// The relay connection as the host's input: its receive time-out makes the waits. Bytes taken
// early while looking for the stream's end wait in front of the reader's own.
class RelayInput final : public UsbipInput {
 public:
  explicit RelayInput(RelayReader& reader) : reader_(reader) {}

  Read read_exact(std::span<uint8_t> out) override {
    const std::size_t early = std::min(out.size(), early_.size());
    if (early > 0) {
      std::copy_n(early_.begin(), early, out.begin());
      early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(early));
      if (early == out.size()) return Read::Done;
    }
    auto r = reader_.read_exact(out.subspan(early));
    if (r) return Read::Done;
    early_.insert(early_.begin(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(early));  // kept for the retry
    if (is_wait(r.error())) return Read::Wait;
    reason_ = r.error().message;
    return Read::Ended;
  }

  std::string end_reason() const override { return reason_; }

  bool ended_meanwhile() override {
    std::array<uint8_t, 16384> chunk{};
    while (early_.size() < MAX_EARLY && (reader_.buffered() > 0 || reader_.stream().wait_readable(std::chrono::milliseconds(0)))) {
      auto n = reader_.read_some(chunk);
      if (!n) return !is_wait(n.error());
      if (*n == 0) return true;
      early_.insert(early_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return false;
  }

 private:
  static constexpr std::size_t MAX_EARLY = 1u << 20;
  RelayReader& reader_;
  std::vector<uint8_t> early_;
  std::string reason_;
};

void serve_relay_connection(const BridgeContext& bridge, const UsbipHostOptions& options, UsbAccess& usb,
                            RelayReader& reader) {
  auto write_side = reader.stream().try_clone();
  if (!write_side) return;
  RelayInput input(reader);
  UsbipStreamWriter writer(std::move(write_side).value(), bridge.counters->tx);
  const auto end = UsbipHostConnection(bridge, usb, input, writer, options.limits).serve();
  // A stopped bridge does not wait for a peer that is slow to take the last answers.
  if (end == UsbipConnectionEnd::Stopped) reader.stream().shutdown(net::TcpStream::Shutdown::Both);
}

}  // namespace

void run_usbip_host(const BridgeContext& bridge, const UsbipHostOptions& options) {
  UsbAccess& usb = options.usb != nullptr ? *options.usb : system_usb_access();
  const UsbBindParams& p = bridge.params;
  bridge.report("waiting", "Connecting to Mero USB relay...");
  while (!bridge.stopping()) {
    auto relay = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, options.relay_timeouts);
    if (!relay) {
      bridge.report("waiting", fmt::format("Relay reconnect pending: {}", relay.error()));
      pause(bridge, options.retry_pause);
      continue;
    }
    RelayReader reader(std::move(relay).value());
    (void)reader.stream().set_read_timeout(options.receive_timeout);
    bridge.report("waiting", fmt::format("USB/IP host ready on relay ({})", p.device_id));
    serve_relay_connection(bridge, options, usb, reader);
  }
  bridge.report("stopped", "USB/IP host stopped");
}

}  // namespace mero::usb
