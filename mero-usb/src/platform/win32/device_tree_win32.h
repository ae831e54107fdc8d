// The device tree of Windows as the USB and COM-port listings need it: the COM port names of the
// SERIALCOMM registry key, the Ports-class device nodes with their ancestors, and the USB device
// nodes with their interface nodes (SetupAPI, with CfgMgr32 for parents). Every reader gives
// what it could read; a node or property Windows refuses is left out.
#pragma once

#include <string>
#include <vector>

#include "mero_usb/platform/device_node_facts.h"

namespace mero::usb::win32 {

// The port names ("COM3") of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, in the key's order.
std::vector<std::string> serialcomm_port_names();

// Every present Ports-class node that names a port, with up to four ancestors.
std::vector<ComPortNodes> com_port_nodes();

// Every present USB device node (enumerator USB, not an interface) with its interface nodes.
std::vector<UsbDeviceNode> usb_device_nodes();

}  // namespace mero::usb::win32
