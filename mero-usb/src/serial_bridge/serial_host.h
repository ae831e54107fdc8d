// The serial-host bridge (mode "serial", role "host"): a local COM port streamed through the
// relay in both directions. The port is chosen and opened once and stays open across relay
// reconnections, so the remote side finds the device in the same state after a reconnect.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "mero_usb/manager/bridge_context.h"
#include "platform/net.h"
#include "mero_usb/platform/serial_ports.h"
#include "mero_usb/platform/usb_access.h"
#include "mero_usb/relay_client/relay_connect.h"

namespace mero::usb {

inline constexpr uint32_t SERIAL_DEFAULT_BAUD = 115200;
inline constexpr std::chrono::milliseconds SERIAL_TIMEOUT{150};
inline constexpr std::size_t SERIAL_CHUNK = 4096;
// Relay data goes to the port in pieces the line carries in about this time, each flushed
// before the next: a stop request waits for one piece, not for a whole chunk on a slow line.
inline constexpr std::chrono::milliseconds SERIAL_PIECE_TIME{100};

// What the serial host works with; the defaults are the system's.
struct SerialHostSystem {
  UsbAccess* usb = nullptr;        // for the inventory; null: the system's
  SerialPorts* serial = nullptr;   // listing and opening ports; null: the system's
  RelayTimeouts relay_timeouts{};
  // Makes the second handle of a relay connection (tests make it fail).
  std::function<net::IoResult<net::TcpStream>(const net::TcpStream&)> clone_relay;
};

// Bytes the port carries in SERIAL_PIECE_TIME at this speed: at least 1, at most SERIAL_CHUNK.
std::size_t serial_piece_size(uint32_t baud);

// The port to open: "serialPort" when given and not empty; else the first inventory entry with a
// port whose "id" or "busid" is "deviceId", or whose "vid:pid" equals "vidPid" ignoring ASCII case.
std::optional<std::string> choose_serial_port(const UsbBindParams& params, UsbAccess& usb, SerialPorts& serial);

void run_serial_host(const BridgeContext& bridge, const SerialHostSystem& system);
void run_serial_host(const BridgeContext& bridge);

}  // namespace mero::usb
