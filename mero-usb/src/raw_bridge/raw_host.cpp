#include "mero_usb/raw_bridge/raw_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/relay_client/host_relay.h"
#include "mero_usb/relay_client/socket_waits.h"
#include "mero_usb/relay_client/stop_wakes.h"
#include "mero_usb/relay_client/stream_reader.h"
#include "util/worker_thread.h"

namespace mero::usb {
namespace {

// An IN transfer that failed at once (not a time-out) is tried again after this, so that a
// stalled or vanished endpoint does not spin the copier.
constexpr std::chrono::milliseconds IN_ERROR_PAUSE{100};

// One bulk transfer that a stop cuts short: started without waiting where the access layer can,
// and cancelled the moment stop is requested (it then gives what it moved); else waited for.
UsbTransferResult bulk_transfer(UsbDeviceHandle& device, uint8_t endpoint, std::span<uint8_t> data,
                                std::chrono::milliseconds timeout, std::stop_token stop) {
  struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<UsbTransferResult> result;
  };
  auto outcome = std::make_shared<Outcome>();
  UsbAsyncRequest request;
  request.type = UsbEndpointType::Bulk;
  request.endpoint = endpoint;
  request.data = data;
  request.timeout = timeout;
  auto started = device.submit(request, [outcome](const UsbTransferResult& r) {
    {
      std::lock_guard guard(outcome->lock);
      outcome->result = r;
    }
    outcome->changed.notify_all();
  });
  if (!started) return device.transfer(endpoint, UsbEndpointType::Bulk, data, timeout);
  const std::stop_callback cancel(stop, [transfer = *started] { transfer->cancel(); });
  std::unique_lock guard(outcome->lock);
  outcome->changed.wait(guard, [&] { return outcome->result.has_value(); });
  return *outcome->result;
}

// Device to relay, one per relay connection, on its own relay handle. Ends when the connection's
// stop is requested (the bridge stops or the worker is done with this relay connection), or
// when a relay write fails.
void in_copier(UsbDeviceHandle* device, uint8_t endpoint, net::TcpStream relay, const BridgeContext& bridge,
               std::stop_token connection) {
  std::vector<uint8_t> buffer(RAW_IN_CHUNK);
  while (!connection.stop_requested()) {
    const UsbTransferResult got = bulk_transfer(*device, endpoint, buffer, RAW_IN_TIMEOUT, connection);
    // A transfer cut short by its time-out still delivers what it moved.
    if (got.actual_length > 0) {
      const std::span<const uint8_t> data(buffer.data(), got.actual_length);
      if (!write_all_until_stop(relay, data, connection)) break;
      bridge.counters->tx.fetch_add(got.actual_length);
      continue;
    }
    if (got.error && got.error->kind != UsbErrorKind::Timeout && !connection.stop_requested()) {
      bridge.clock->sleep_for(IN_ERROR_PAUSE);
    }
  }
  // The IN endpoint needs no closing here; the relay handle closes with this thread.
}

// One piece of relay data to the bulk OUT endpoint. A transfer that times out (a printer out of
// paper, a device busy for a while) is tried again with the bytes it did not move, for as long
// as the bridge runs, so nothing is lost or sent twice; any other error ends the relay
// connection. False when the piece could not be written whole.
bool write_out(UsbDeviceHandle& device, uint8_t endpoint, std::span<uint8_t> piece, const BridgeContext& bridge,
               std::chrono::milliseconds timeout) {
  bool waited = false;
  while (!piece.empty()) {
    const UsbTransferResult put = bulk_transfer(device, endpoint, piece, timeout, bridge.stop.get_token());
    piece = piece.subspan(std::min(put.actual_length, piece.size()));
    if (!put.error) continue;
    if (bridge.stopping()) return false;  // cut short by the stop
    if (put.error->kind != UsbErrorKind::Timeout) {
      MERO_LOG_WARN(log::targets::USB_RAW_BRIDGE, "Raw Bulk OUT write failed: {}", put.error->message);
      return false;
    }
    if (!waited) {
      MERO_LOG_INFO(log::targets::USB_RAW_BRIDGE, "Raw Bulk OUT waiting for the device: {} ({} bytes left)",
                    put.error->message, piece.size());
      waited = true;
    }
  }
  return true;
}

}  // namespace

std::optional<RawInterface> choose_raw_interface(const std::vector<UsbConfiguration>& configurations,
                                                 uint8_t active_configuration) {
  for (const auto& configuration : configurations) {
    if (configuration.value != active_configuration) continue;
    for (const auto& setting : configuration.settings) {
      std::optional<uint8_t> out;
      std::optional<uint8_t> in;
      for (const auto& e : setting.endpoints) {
        if (e.type != UsbEndpointType::Bulk) continue;
        if (e.is_in()) {
          if (!in) in = e.address;
        } else if (!out) {
          out = e.address;
        }
      }
      if (out) return RawInterface{setting.interface_number, *out, in};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void run_raw_host(const BridgeContext& bridge, const RawHostSystem& system) {
  const UsbBindParams& p = bridge.params;
  UsbAccess& usb = system.usb != nullptr ? *system.usb : system_usb_access();

  const auto device = find_usb_device(usb, p.device_id, p.vid_pid);
  if (!device) {
    bridge.report("error", fmt::format("USB device {} not found", p.device_id));
    return;
  }
  auto opened = (*device)->open();
  if (!opened) {
    bridge.report("error", fmt::format("Cannot open USB device: {}", opened.error().message));
    return;
  }
  std::unique_ptr<UsbDeviceHandle> handle = std::move(opened).value();

  std::optional<RawInterface> chosen;
  if (auto configurations = handle->configurations(); configurations) {
    if (auto active = handle->active_configuration(); active) chosen = choose_raw_interface(*configurations, *active);
  }
  if (!chosen) {
    bridge.report("error", "Device has no Bulk OUT endpoint for raw mode");
    return;
  }
  const RawInterface iface = *chosen;
  auto claimed = handle->claim_interface(iface.number);
  if (!claimed) claimed = handle->claim_interface(iface.number);
  if (!claimed) {
    bridge.report("error", fmt::format("Failed to claim USB interface {}: {}", iface.number, claimed.error().message));
    return;
  }
  const std::string endpoint = fmt::format("USB iface {}", iface.number);

  while (!bridge.stopping()) {
    auto connected = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, system.relay_timeouts,
                                  bridge.stop.get_token());
    if (!connected) {
      if (bridge.stopping()) break;  // the stop cut the attempt short
      bridge.report("waiting", fmt::format("Waiting for relay: {}", connected.error()));
      pause_unless_stopped(bridge, RELAY_RETRY_PAUSE);
      continue;
    }
    const auto accepted = bridge.clock->now();
    StreamReader relay(std::move(connected).value());
    bridge.report("active",
                  fmt::format("Raw Bulk bridge active (iface {}, EP OUT 0x{:02x})", iface.number, iface.out_endpoint),
                  endpoint);

    // The bulk OUT endpoint needs no opening of its own: transfers go through the device handle.
    // Without an IN endpoint or a second relay handle the bridge runs one way, silently. The
    // connection's stop source ends the IN copier; a bridge stop requests it too.
    std::stop_source connection;
    const std::stop_callback bridge_stops(bridge.stop.get_token(), [&connection] { connection.request_stop(); });
    const ShutdownOnStop wake(connection.get_token(), relay.stream());
    std::jthread copier;
    if (iface.in_endpoint) {
      if (auto second = relay.stream().try_clone(); second) {
        copier = start_worker_thread("raw IN copier", [device = handle.get(), in = *iface.in_endpoint,
                                                       stream = std::move(second).value(), &bridge,
                                                       token = connection.get_token()]() mutable {
          in_copier(device, in, std::move(stream), bridge, token);
        });
      }
    }

    std::vector<uint8_t> buffer(RAW_OUT_CHUNK);
    while (true) {
      auto n = read_until_stop(relay, buffer, connection.get_token());
      if (!n || *n == 0) break;
      bridge.counters->rx.fetch_add(*n);
      if (!write_out(*handle, iface.out_endpoint, std::span(buffer.data(), *n), bridge, system.out_timeout)) break;
    }

    connection.request_stop();
    relay.stream().shutdown(net::TcpStream::Shutdown::Both);  // a copier waiting to write to the relay gives up now
    if (copier.joinable()) copier.join();
    relay.stream().close();
    pause_after_short_connection(bridge, accepted);
  }
  bridge.report("stopped", "Raw USB bridge stopped");
  handle->release_interface(iface.number);
}

void run_raw_host(const BridgeContext& bridge) { run_raw_host(bridge, RawHostSystem{}); }

}  // namespace mero::usb
