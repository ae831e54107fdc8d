// The raw-host bridge (mode "raw", role "host"): the plain byte stream of a local device's bulk
// endpoints through the relay, relay bytes into the first bulk OUT endpoint and bulk IN data
// back. The device is found, opened and claimed once and stays so across relay reconnections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mero_usb/manager/bridge_context.h"
#include "mero_usb/platform/usb_access.h"
#include "mero_usb/relay_client/relay_connect.h"

namespace mero::usb {

inline constexpr std::size_t RAW_OUT_CHUNK = 8192;
inline constexpr std::size_t RAW_IN_CHUNK = 4096;
inline constexpr std::chrono::milliseconds RAW_OUT_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds RAW_IN_TIMEOUT{400};

// The interface setting the bridge drives: the first, in descriptor order within the active
// configuration, with a bulk OUT endpoint; its first bulk OUT and (if any) first bulk IN.
struct RawInterface {
  uint8_t number = 0;
  uint8_t out_endpoint = 0;
  std::optional<uint8_t> in_endpoint;
};

std::optional<RawInterface> choose_raw_interface(const std::vector<UsbConfiguration>& configurations,
                                                 uint8_t active_configuration);

struct RawHostSystem {
  UsbAccess* usb = nullptr;  // null: the system's
  RelayTimeouts relay_timeouts{};
  // One bulk OUT transfer's time limit; one that runs out is tried again with the rest.
  std::chrono::milliseconds out_timeout = RAW_OUT_TIMEOUT;
};

void run_raw_host(const BridgeContext& bridge, const RawHostSystem& system);
void run_raw_host(const BridgeContext& bridge);

}  // namespace mero::usb
