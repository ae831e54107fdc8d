// Access to the USB devices of this PC: one call lists every device with the facts the
// inventory needs; a listed device can be opened for the bridges that drive it directly (its
// descriptors, interface claims, control, bulk and interrupt transfers). The platform layer
// gives the real implementation (system_usb_access()); tests use the in-memory fake device set
// of fakes/fake_usb_access.h (test builds).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace mero::usb {

enum class UsbSpeed { Unknown, Low, Full, High, Super, SuperPlus };

struct UsbInterfaceFacts {
  uint8_t number = 0;
  uint8_t class_code = 0;
  uint8_t subclass_code = 0;
  uint8_t protocol_code = 0;
};

// What one listing reports about one device. Strings are absent when the device has none (or
// they could not be read); the driver is absent when unknown.
struct UsbDeviceFacts {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t bcd_device = 0;
  uint8_t class_code = 0;
  uint8_t subclass_code = 0;
  uint8_t protocol_code = 0;
  uint32_t address = 0;
  std::string bus_text;
  UsbSpeed speed = UsbSpeed::Unknown;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::string> driver;
  std::vector<UsbInterfaceFacts> interfaces;
};

// NoMemory: the system refused the memory of a transfer for now (others in flight hold it).
enum class UsbErrorKind { Timeout, Cancelled, Stall, NoDevice, Busy, NotFound, Access, Overflow, InvalidParam, NoMemory, Other };

struct UsbError {
  UsbErrorKind kind = UsbErrorKind::Other;
  std::string message;
};

template <class T>
using UsbResult = Result<T, UsbError>;

enum class UsbEndpointType { Control, Isochronous, Bulk, Interrupt };

struct UsbEndpointDescriptor {
  uint8_t address = 0;  // bit 7 set for IN
  UsbEndpointType type = UsbEndpointType::Bulk;
  uint16_t max_packet_size = 0;
  bool is_in() const { return (address & 0x80) != 0; }
};

// One interface setting of a configuration, in descriptor order.
struct UsbInterfaceSetting {
  uint8_t interface_number = 0;
  uint8_t alternate_setting = 0;
  uint8_t class_code = 0;
  uint8_t subclass_code = 0;
  uint8_t protocol_code = 0;
  std::vector<UsbEndpointDescriptor> endpoints;
};

struct UsbConfiguration {
  uint8_t value = 0;  // bConfigurationValue
  std::vector<UsbInterfaceSetting> settings;
};

struct UsbControlSetup {
  uint8_t request_type = 0;  // bmRequestType; bit 7 set for IN
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
};

// The outcome of one transfer: the bytes actually moved, and the error when it did not complete.
// A time-out, stall or cancel after part of the data still reports the part that was moved.
struct UsbTransferResult {
  std::size_t actual_length = 0;
  std::optional<UsbError> error;
  bool ok() const { return !error.has_value(); }
};

// The interface whose settings (in the configuration) hold the endpoint address, if any.
inline std::optional<uint8_t> interface_of_endpoint(const UsbConfiguration& configuration, uint8_t endpoint) {
  for (const auto& setting : configuration.settings) {
    for (const auto& e : setting.endpoints) {
      if (e.address == endpoint) return setting.interface_number;
    }
  }
  return std::nullopt;
}

// One transfer started without waiting for it (control on endpoint 0, bulk or interrupt).
struct UsbAsyncRequest {
  UsbEndpointType type = UsbEndpointType::Bulk;  // Control, Bulk or Interrupt
  uint8_t endpoint = 0;                          // bit 7 set for IN; 0 for control
  uint8_t interface_number = 0;                  // control: the claimed interface it goes through
  UsbControlSetup setup;                         // control only; IN when bit 7 of request_type is set
  // IN: filled; OUT: sent. The caller keeps the memory alive until the completion has run.
  std::span<uint8_t> data;
  // None: the transfer waits as long as the device takes, until it is cancelled.
  std::optional<std::chrono::milliseconds> timeout;
  // OUT: a transfer whose length is a whole number of packets is ended by a zero-length packet.
  bool zero_packet = false;
};

// Runs exactly once per started transfer, on a thread of the access layer (it may also run on
// the thread that started or cancelled the transfer). It must not block for long.
using UsbCompletion = std::function<void(const UsbTransferResult&)>;

// A started transfer.
class UsbAsyncTransfer {
 public:
  virtual ~UsbAsyncTransfer() = default;
  // Asks for the transfer to end early; its completion still comes (Cancelled, or its outcome
  // when it finished first). Harmless once the transfer has completed.
  virtual void cancel() = 0;
};

// An opened device. Transfers on different endpoints may run on different threads at once.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;

  // Starts a transfer and returns at once. An error means it was not started (and no
  // completion comes). Every started transfer must have completed before the handle goes.
  virtual UsbResult<std::shared_ptr<UsbAsyncTransfer>> submit(const UsbAsyncRequest& request, UsbCompletion done) {
    (void)request;
    (void)done;
    return fail(UsbError{UsbErrorKind::Other, "asynchronous transfers are not supported"});
  }
  // The standard requests that change the device's state, made through the access layer so
  // that it knows of them: select a configuration (interfaces must be released first), select
  // an interface's alternate setting (the interface claimed), clear an endpoint's halt (resets
  // its data toggle).
  virtual UsbResult<void> set_configuration(uint8_t value) {
    (void)value;
    return fail(UsbError{UsbErrorKind::Other, "not supported"});
  }
  virtual UsbResult<void> set_alternate_setting(uint8_t interface_number, uint8_t alternate_setting) {
    (void)interface_number;
    (void)alternate_setting;
    return fail(UsbError{UsbErrorKind::Other, "not supported"});
  }
  virtual UsbResult<void> clear_halt(uint8_t endpoint) {
    (void)endpoint;
    return fail(UsbError{UsbErrorKind::Other, "not supported"});
  }
  // A port reset of the device; the interfaces stay claimed where the system allows (claim them
  // again after it). NoDevice when the device did not come back as the same device.
  virtual UsbResult<void> reset() { return fail(UsbError{UsbErrorKind::Other, "not supported"}); }
  // Asks the device itself whether it is still there (not what the system keeps about it).
  virtual UsbResult<void> probe() {
    auto value = active_configuration();
    if (!value) return fail(value.error());
    return {};
  }

  virtual UsbResult<std::vector<UsbConfiguration>> configurations() = 0;
  virtual UsbResult<uint8_t> active_configuration() = 0;
  virtual UsbResult<void> claim_interface(uint8_t number) = 0;
  virtual void release_interface(uint8_t number) = 0;

  // A control transfer sent through the claimed interface (some systems only send control
  // requests through a claimed interface; an unclaimed one gives NotFound). IN when bit 7 of
  // request_type is set (fills data), else OUT (sends data); at most 65535 bytes. No time-out
  // means waiting until the transfer completes.
  virtual UsbTransferResult control_transfer(uint8_t interface_number, const UsbControlSetup& setup,
                                             std::span<uint8_t> data,
                                             std::optional<std::chrono::milliseconds> timeout) = 0;
  // A bulk or interrupt transfer on the endpoint address: IN fills data, OUT sends it. A
  // transfer not done in time is cancelled and gives Timeout, with the bytes moved before.
  virtual UsbTransferResult transfer(uint8_t endpoint, UsbEndpointType type, std::span<uint8_t> data,
                                     std::chrono::milliseconds timeout) = 0;
};

// One listed device; it stays valid after the listing and can be opened later.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual const UsbDeviceFacts& facts() const = 0;
  virtual UsbResult<std::unique_ptr<UsbDeviceHandle>> open() = 0;
};

using UsbDeviceRef = std::shared_ptr<UsbDevice>;

class UsbAccess {
 public:
  virtual ~UsbAccess() = default;
  // Every device present, hubs included, in the library's order.
  virtual UsbResult<std::vector<UsbDeviceRef>> list_devices() = 0;
  // Bytes of transfer buffers that may be in flight at once, where the system sets a limit for
  // this program (and others) beyond which transfers are refused; nothing when it sets none.
  virtual std::optional<std::size_t> transfer_memory_limit() { return std::nullopt; }
};

// The system's USB devices (made on first use, shared by every caller).
UsbAccess& system_usb_access();

}  // namespace mero::usb
