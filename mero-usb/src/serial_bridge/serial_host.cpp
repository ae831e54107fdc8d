#include "mero_usb/serial_bridge/serial_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/relay_client/host_relay.h"
#include "mero_usb/relay_client/socket_waits.h"
#include "mero_usb/relay_client/stream_reader.h"

namespace mero::usb {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first error of the port itself in one relay connection, seen by either thread.
class PortFault {
 public:
  void note(const std::string& message) {
    std::lock_guard guard(lock_);
    if (!message_) message_ = message;
  }
  std::optional<std::string> message() const {
    std::lock_guard guard(lock_);
    return message_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> message_;
};

// Relay to serial, on its own thread with its own handles of the relay connection and the port:
// the bytes that came with the relay's OK first, then what the relay sends. Each piece is
// written to the port and flushed; pieces are sized to the port's speed (piece_size), so the
// stop flag is looked at between pieces even on a slow line. Ends with the relay connection
// (or a failed port write).
void relay_to_serial(StreamReader relay, std::unique_ptr<SerialPort> port, std::size_t piece_size,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<BridgeCounters> counters,
                     std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<PortFault> fault) {
  std::vector<uint8_t> buffer(SERIAL_CHUNK);
  bool open = true;
  while (open) {
    auto n = read_until_stop(relay, buffer, *stop);
    if (!n || *n == 0) break;
    std::span<const uint8_t> left(buffer.data(), *n);
    while (!left.empty()) {
      if (stop->load()) {
        open = false;
        break;
      }
      const auto piece = left.first(std::min(piece_size, left.size()));
      if (auto written = port->write_all(piece); !written) {
        fault->note(written.error().message);
        open = false;
        break;
      }
      (void)port->flush();  // waits at most the port's time-out
      counters->rx.fetch_add(piece.size());
      left = left.subspan(piece.size());
    }
  }
  running->store(false);
  // The relay handle and the port handle close here.
}

}  // namespace

std::size_t serial_piece_size(uint32_t baud) {
  // One byte is ten bits on the line (start, eight data, stop).
  const uint64_t bytes = uint64_t{baud} / 10 * SERIAL_PIECE_TIME.count() / 1000;
  return static_cast<std::size_t>(std::clamp<uint64_t>(bytes, 1, SERIAL_CHUNK));
}

std::optional<std::string> choose_serial_port(const UsbBindParams& params, UsbAccess& usb, SerialPorts& serial) {
  if (params.serial_port && !params.serial_port->empty()) return *params.serial_port;
  for (const auto& entry : list_usb_devices(usb, serial)) {
    if (!entry.serial_port) continue;
    const bool by_id = entry.id == params.device_id || entry.busid == params.device_id;
    const bool by_ids =
        params.vid_pid && equals_ignoring_ascii_case(fmt::format("{}:{}", entry.vid, entry.pid), *params.vid_pid);
    if (by_id || by_ids) return *entry.serial_port;
  }
  return std::nullopt;
}

void run_serial_host(const BridgeContext& bridge, const SerialHostSystem& system) {
  const UsbBindParams& p = bridge.params;
  SerialPorts& serial = system.serial != nullptr ? *system.serial : system_serial_ports();
  UsbAccess& usb = system.usb != nullptr ? *system.usb : system_usb_access();

  const auto port_name = choose_serial_port(p, usb, serial);
  if (!port_name) {
    bridge.report("error", "No USB serial / COM port found for this device");
    return;
  }
  const uint32_t baud = p.baud.value_or(SERIAL_DEFAULT_BAUD);
  auto opened = serial.open(*port_name, SerialSettings{baud, SERIAL_TIMEOUT});
  if (!opened) {
    bridge.report("error", fmt::format("Failed to open serial port {} ({} baud): {}", *port_name, baud,
                                       opened.error().message));
    return;
  }
  std::unique_ptr<SerialPort> port = std::move(opened).value();
  const std::string endpoint = fmt::format("{} @ {} baud", *port_name, baud);

  while (!bridge.stopping()) {
    auto connected = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, system.relay_timeouts);
    if (!connected) {
      bridge.report("waiting", fmt::format("Waiting for relay: {}", connected.error()), endpoint);
      pause_unless_stopped(bridge, RELAY_RETRY_PAUSE);
      continue;
    }
    const auto accepted = bridge.clock->now();
    RelayConnection relay = std::move(connected).value();

    auto second = system.clone_relay ? system.clone_relay(relay.stream) : relay.stream.try_clone();
    if (!second) {
      // Dialing again at once would spin while handles cannot be had: pause as after a failed
      // connection instead, and say so.
      relay.stream.close();
      bridge.report("waiting", fmt::format("Waiting for relay: {}", second.error().message), endpoint);
      pause_unless_stopped(bridge, RELAY_RETRY_PAUSE);
      continue;
    }
    auto port2 = port->try_clone();
    if (!port2) {
      bridge.report("error", fmt::format("Serial clone failed: {}", port2.error().message));
      relay.stream.close();
      break;
    }
    bridge.report("active", fmt::format("Serial bridge active: {} @ {} baud", *port_name, baud), endpoint);

    auto running = std::make_shared<std::atomic<bool>>(true);
    auto fault = std::make_shared<PortFault>();
    StreamReader reader(RelayConnection{std::move(second).value(), std::move(relay.early_bytes)});
    std::thread back(relay_to_serial, std::move(reader), std::move(port2).value(), serial_piece_size(baud),
                     bridge.stop, bridge.counters, running, fault);

    std::vector<uint8_t> buffer(SERIAL_CHUNK);
    while (!bridge.stopping() && running->load()) {
      auto n = port->read(buffer);
      if (!n) {
        if (n.error().timed_out) continue;
        fault->note(n.error().message);
        break;
      }
      if (*n == 0) continue;
      if (!write_all_until_stop(relay.stream, std::span<const uint8_t>(buffer.data(), *n), *bridge.stop)) break;
      bridge.counters->tx.fetch_add(*n);
    }
    relay.stream.shutdown(net::TcpStream::Shutdown::Both);  // ends the other thread's reads
    back.join();
    relay.stream.close();
    if (const auto error = fault->message(); error && !bridge.stopping()) {
      // A port that fails (an adapter pulled out, say) fails again at once: say so and pause as
      // after a failed relay connection instead of dialing the relay again and again.
      bridge.report("waiting", fmt::format("Serial port error: {}", *error), endpoint);
      pause_unless_stopped(bridge, RELAY_RETRY_PAUSE);
    } else {
      pause_after_short_connection(bridge, accepted);
    }
  }
  bridge.report("stopped", "Serial host stopped");
  port.reset();
}

void run_serial_host(const BridgeContext& bridge) { run_serial_host(bridge, SerialHostSystem{}); }

}  // namespace mero::usb
