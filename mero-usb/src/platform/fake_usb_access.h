// An in-memory USB device set for tests: devices with scripted facts and descriptors, claims
// that can be made to fail, endpoints whose IN data a test queues and whose OUT data it reads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/usb_access.h"

namespace mero::usb {

struct FakeUsbDeviceSpec {
  UsbDeviceFacts facts;
  std::vector<UsbConfiguration> configurations;
  uint8_t active_configuration = 1;
  std::optional<UsbError> open_error;
  int claim_failures = 0;  // claims that fail with Busy before one succeeds
  // Answers control transfers; without it they stall.
  std::function<UsbResult<std::size_t>(const UsbControlSetup&, std::span<uint8_t>)> on_control;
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
  std::set<uint8_t> claimed() const;
  int open_handles() const;

 private:
  friend class FakeUsbHandle;
  FakeUsbDeviceSpec spec_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> in_queues_;
  std::map<uint8_t, std::vector<uint8_t>> out_data_;
  std::set<uint8_t> claimed_;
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
