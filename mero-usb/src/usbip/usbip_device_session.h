// One imported device on the host side: the opened device with the interfaces claimed and the
// endpoints opened so far (kept until the session ends), and the execution of one URB on it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/usb_access.h"
#include "usbip/usbip_records.h"

namespace mero::usb::usbip {

// The URB status of a transfer outcome.
int32_t urb_status(const std::optional<UsbError>& error);

struct UrbResult {
  int32_t status = STATUS_OK;
  uint32_t actual_length = 0;  // IN: the bytes placed at the front of the caller's buffer
};

class UsbipDeviceSession {
 public:
  UsbipDeviceSession(std::unique_ptr<UsbDeviceHandle> device, std::chrono::milliseconds transfer_timeout);
  ~UsbipDeviceSession();
  UsbipDeviceSession(const UsbipDeviceSession&) = delete;
  UsbipDeviceSession& operator=(const UsbipDeviceSession&) = delete;

  // A control transfer on endpoint 0. IN data goes into in (at most in.size() bytes are asked
  // for when the setup's length is 0); OUT data is out.
  UrbResult control(const UrbHeader& urb, std::span<uint8_t> in, std::span<const uint8_t> out);
  // A bulk or interrupt transfer on the URB's endpoint: IN fills in, OUT sends out.
  UrbResult bulk_or_interrupt(const UrbHeader& urb, std::span<uint8_t> in, std::span<const uint8_t> out);

  // Gives back every opened endpoint and claimed interface (the device stays open).
  void release_all();

 private:
  int32_t get_or_claim(uint8_t interface_number);
  std::optional<UsbConfiguration> active_configuration();

  std::unique_ptr<UsbDeviceHandle> device_;
  std::chrono::milliseconds transfer_timeout_;
  std::map<uint8_t, bool> interfaces_;               // claimed interface numbers
  std::map<uint8_t, UsbEndpointType> endpoints_;     // opened endpoint address -> its type
};

}  // namespace mero::usb::usbip
