/*
 * Turns inventory and bridge records into Json trees and wraps each kind as a one-member message,
 * usbList or usbStatus, written as compact text. Arrays keep the order of the records: devices,
 * interfaces and modes. Any change of order therefore changes the text the list watcher compares.
 */
#include "mero_usb/manager/usb_messages.h"

namespace mero::usb {

Json usb_interface_json(const UsbInterfaceSummary& s) {
  Json j = Json::object();
  j["number"] = s.number;
  j["classCode"] = s.class_code;
  j["subclassCode"] = s.subclass_code;
  j["protocolCode"] = s.protocol_code;
  j["className"] = s.class_name;
  // The bulk flags are written as stored, and the inventory's device entries set both to false.
  j["hasBulkIn"] = s.has_bulk_in;
  j["hasBulkOut"] = s.has_bulk_out;
  return j;
}

Json usb_device_json(const UsbDeviceInfo& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["bus"] = d.bus;
  j["addr"] = d.addr;
  j["busid"] = d.busid;
  j["vid"] = d.vid;
  j["pid"] = d.pid;
  j["vidU16"] = d.vid_u16;
  j["pidU16"] = d.pid_u16;
  j["bcdDevice"] = d.bcd_device;
  j["vendor"] = d.vendor;
  j["product"] = d.product;
  j["serial"] = d.serial;
  j["classCode"] = d.class_code;
  j["subclassCode"] = d.subclass_code;
  j["protocolCode"] = d.protocol_code;
  j["className"] = d.class_name;
  j["speed"] = d.speed;
  j["speedCode"] = d.speed_code;
  j["isHub"] = d.is_hub;
  // Absent values become an explicit null rather than a missing key, so every device object has
  // the same set of keys.
  j["serialPort"] = d.serial_port ? Json(*d.serial_port) : Json(nullptr);
  j["driver"] = d.driver ? Json(*d.driver) : Json(nullptr);
  j["modes"] = d.modes;
  Json interfaces = Json::array();
  for (const auto& s : d.interfaces) interfaces.push_back(usb_interface_json(s));
  j["interfaces"] = std::move(interfaces);
  return j;
}

Json bridge_status_json(const BridgeStatus& s) {
  Json j = Json::object();
  j["bridgeId"] = s.bridge_id;
  j["role"] = s.role;
  j["state"] = s.state;
  j["detail"] = s.detail;
  if (s.local_endpoint) j["localEndpoint"] = *s.local_endpoint;
  j["bytesTx"] = s.bytes_tx;
  j["bytesRx"] = s.bytes_rx;
  j["vhciAvailable"] = s.vhci_available;
  return j;
}

std::string usb_list_message(const std::vector<UsbDeviceInfo>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(usb_device_json(d));
  Json message = Json::object();
  message["usbList"] = std::move(list);
  // The same device list always gives the same text, which lets the watcher detect change by
  // comparing strings.
  return to_compact_json(message);
}

std::string usb_status_message(const BridgeStatus& status) {
  Json message = Json::object();
  message["usbStatus"] = bridge_status_json(status);
  return to_compact_json(message);
}

}  // namespace mero::usb
