// An in-memory USB device set for tests: devices with scripted facts and descriptors, claims
// that can be made to fail, endpoints whose IN data a test queues and whose OUT data it reads,
// OUT endpoints looped back to IN endpoints, and faults on demand (a stall, a transfer that
// hangs until its time-out, a device that is pulled out).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/usb_access.h"

namespace mero::usb {

// Answers one control transfer: IN fills data, OUT reads it.
using FakeControlHandler = std::function<UsbTransferResult(const UsbControlSetup&, std::span<uint8_t>)>;

struct FakeUsbDeviceSpec {
  UsbDeviceFacts facts;
  std::vector<UsbConfiguration> configurations;
  uint8_t active_configuration = 1;  // 0: the device cannot say (active_configuration() fails)
  std::optional<UsbError> open_error;
  int claim_failures = 0;  // claims that fail with Busy before one succeeds
  // Answers control transfers; without it they stall.
  FakeControlHandler on_control;
  // OUT endpoint -> IN endpoint: every OUT transfer is queued for the IN endpoint as well.
  std::map<uint8_t, uint8_t> loopback;
};

// What an endpoint (0: the control endpoint) does with its next transfers, until changed.
enum class FakeFault {
  None,
  Stall,  // moves up to after_bytes, then fails with Stall
  Hang,   // moves up to after_bytes, then waits out the time-out (a control transfer without
          // time-out waits until the fault is cleared or the device is pulled out)
};

// Endpoints of the ready-made test device.
inline constexpr uint8_t FAKE_BULK_OUT = 0x01;
inline constexpr uint8_t FAKE_BULK_IN = 0x81;
inline constexpr uint8_t FAKE_INTERRUPT_IN = 0x82;
// Its vendor control requests: OUT stores the data, IN gives the stored data back.
inline constexpr uint8_t FAKE_VENDOR_STORE = 0x02;
inline constexpr uint8_t FAKE_VENDOR_FETCH = 0x01;

// A ready-made test device with these facts: configuration 1 with interface 0 (vendor class,
// bulk OUT 0x01 looped back to bulk IN 0x81, 512-byte packets) and interface 1 (HID, interrupt
// IN 0x82). Control requests: standard GET_DESCRIPTOR of the device (18 bytes from the facts),
// standard GET_STATUS (two zero bytes), and the vendor store/fetch pair above; others stall.
FakeUsbDeviceSpec fake_loopback_device(UsbDeviceFacts facts);

// One control transfer as the fake saw it.
struct FakeControlRecord {
  uint8_t interface_number = 0;
  UsbControlSetup setup;
  std::size_t length = 0;
};

class FakeUsbDevice final : public UsbDevice, public std::enable_shared_from_this<FakeUsbDevice> {
 public:
  explicit FakeUsbDevice(FakeUsbDeviceSpec spec) : spec_(std::move(spec)) {}

  const UsbDeviceFacts& facts() const override { return spec_.facts; }
  UsbResult<std::unique_ptr<UsbDeviceHandle>> open() override;

  // Data the next IN transfers on endpoint return (one transfer takes at most one chunk).
  void queue_in(uint8_t endpoint, std::vector<uint8_t> bytes);
  // Everything written to the OUT endpoint so far.
  std::vector<uint8_t> out_data(uint8_t endpoint) const;
  void set_fault(uint8_t endpoint, FakeFault fault, std::size_t after_bytes = 0);
  // The device is pulled out: open, claims and every transfer (pending ones too) give NoDevice.
  void disconnect();
  std::set<uint8_t> claimed() const;
  int open_handles() const;
  std::vector<FakeControlRecord> control_log() const;

 private:
  friend class FakeUsbHandle;
  struct Fault {
    FakeFault kind = FakeFault::None;
    std::size_t after_bytes = 0;
  };
  Fault fault_of(uint8_t endpoint) const;  // lock held

  FakeUsbDeviceSpec spec_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> in_queues_;
  std::map<uint8_t, std::vector<uint8_t>> out_data_;
  std::map<uint8_t, Fault> faults_;
  std::vector<FakeControlRecord> control_log_;
  std::set<uint8_t> claimed_;
  bool disconnected_ = false;
  int claim_failures_left_ = -1;  // taken from the device description on first claim
  int open_handles_ = 0;
};

class FakeUsbAccess final : public UsbAccess {
 public:
  std::shared_ptr<FakeUsbDevice> add(FakeUsbDeviceSpec spec);
  // Shorthand for a device described by its facts alone.
  std::shared_ptr<FakeUsbDevice> add(UsbDeviceFacts facts);
  void remove(const std::shared_ptr<FakeUsbDevice>& device);
  void fail_listing(std::optional<UsbError> error);

  UsbResult<std::vector<UsbDeviceRef>> list_devices() override;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeUsbDevice>> devices_;
  std::optional<UsbError> list_error_;
};

}  // namespace mero::usb
