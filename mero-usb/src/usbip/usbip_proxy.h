// The usbip-proxy-client bridge: a USB/IP server port on 127.0.0.1 for the programs of this PC.
// A device list is answered here from the bind request; an import becomes a relay connection
// (side "client") to the remote usbip-host, through which the rest of the USB/IP stream passes
// unchanged. Where the attach tool is installed it is run once to attach the device.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mero_usb/manager/bridge_context.h"
#include "mero_usb/manager/attach_tool.h"
#include "platform/tool.h"
#include "mero_usb/relay_client/relay_connect.h"

namespace mero::usb {

inline constexpr uint16_t USBIP_PROXY_DEFAULT_PORT = 3240;

using ToolRunner = std::function<platform::ToolOutcome(const std::string& program, const std::vector<std::string>& args)>;

struct UsbipProxyOptions {
  AttachToolLocator attach_tool = system_attach_tool_locator();
  // The attach tool's helper processes must outlive it: they carry the attached device.
  ToolRunner run_tool = platform::run_tool_captured_leaving_descendants;
  std::chrono::milliseconds attach_delay{600};
  std::chrono::milliseconds request_timeout{5000};  // longest wait for a local client's first request
  RelayTimeouts relay_timeouts;
};

void run_usbip_proxy(const BridgeContext& bridge, const UsbipProxyOptions& options = {});

// The attach thread's report for one run of the tool.
std::string attach_result_text(const platform::ToolOutcome& outcome, uint16_t port, const std::string& busid);

}  // namespace mero::usb
