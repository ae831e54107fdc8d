#include "mero_usb/raw_bridge/raw_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/relay_client/host_relay.h"
#include "mero_usb/relay_client/socket_waits.h"
#include "mero_usb/relay_client/stream_reader.h"

namespace mero::usb {
namespace {

// An IN transfer that failed at once (not a time-out) is tried again after this, so that a
// stalled or vanished endpoint does not spin the copier.
constexpr std::chrono::milliseconds IN_ERROR_PAUSE{100};

// Device to relay, one per relay connection, on its own relay handle. Ends when the stop flag is
// set, when the worker is done with this relay connection, or when a relay write fails.
void in_copier(UsbDeviceHandle* device, uint8_t endpoint, net::TcpStream relay, const BridgeContext& bridge,
               const std::atomic<bool>& connection_done) {
  std::vector<uint8_t> buffer(RAW_IN_CHUNK);
  while (!bridge.stopping() && !connection_done.load()) {
    const UsbTransferResult got = device->transfer(endpoint, UsbEndpointType::Bulk, buffer, RAW_IN_TIMEOUT);
    // A transfer cut short by its time-out still delivers what it moved.
    if (got.actual_length > 0) {
      const std::span<const uint8_t> data(buffer.data(), got.actual_length);
      if (!write_all_until_stop(relay, data, *bridge.stop)) break;
      bridge.counters->tx.fetch_add(got.actual_length);
      continue;
    }
    if (got.error && got.error->kind != UsbErrorKind::Timeout) bridge.clock->sleep_for(IN_ERROR_PAUSE);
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
    const UsbTransferResult put = device.transfer(endpoint, UsbEndpointType::Bulk, piece, timeout);
    piece = piece.subspan(std::min(put.actual_length, piece.size()));
    if (!put.error) continue;
    if (put.error->kind != UsbErrorKind::Timeout) {
      MERO_LOG_WARN(log::targets::USB_RAW_BRIDGE, "Raw Bulk OUT write failed: {}", put.error->message);
      return false;
    }
    if (bridge.stopping()) return false;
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
    auto connected = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, system.relay_timeouts);
    if (!connected) {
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
    // Without an IN endpoint or a second relay handle the bridge runs one way, silently.
    std::atomic<bool> connection_done{false};
    std::thread copier;
    if (iface.in_endpoint) {
      if (auto second = relay.stream().try_clone(); second) {
        copier = std::thread(in_copier, handle.get(), *iface.in_endpoint, std::move(second).value(), std::cref(bridge),
                             std::cref(connection_done));
      }
    }

    std::vector<uint8_t> buffer(RAW_OUT_CHUNK);
    while (true) {
      auto n = read_until_stop(relay, buffer, *bridge.stop);
      if (!n || *n == 0) break;
      bridge.counters->rx.fetch_add(*n);
      if (!write_out(*handle, iface.out_endpoint, std::span(buffer.data(), *n), bridge, system.out_timeout)) break;
    }

    connection_done.store(true);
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
