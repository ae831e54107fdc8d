// The USB messages to the server. Both are object-form messages: their members come out sorted
// by key at every level, so the same list always serialises to the same bytes.
#pragma once

#include <string>
#include <vector>

#include "mero_usb/manager/usb_records.h"
#include "util/json_text.h"

namespace mero::usb {

// "serialPort" and "driver" are written as null when absent.
Json usb_device_json(const UsbDeviceInfo& device);
Json usb_interface_json(const UsbInterfaceSummary& summary);
// "localEndpoint" is left out when there is none.
Json bridge_status_json(const BridgeStatus& status);

// {"usbList":[...]} and {"usbStatus":{...}} as compact text.
std::string usb_list_message(const std::vector<UsbDeviceInfo>& devices);
std::string usb_status_message(const BridgeStatus& status);

}  // namespace mero::usb
