// What the fake device's model and its transfer engine share: the errors the fake gives, its
// handle and its started transfers. Not for use outside the fake.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "mero_usb/fakes/fake_usb_access.h"

namespace mero::usb::fake_detail {

using TimePoint = std::chrono::steady_clock::time_point;

inline UsbError no_device() { return UsbError{UsbErrorKind::NoDevice, "No such device (it may have been disconnected)"}; }
inline UsbError stall() { return UsbError{UsbErrorKind::Stall, "Pipe error"}; }
inline UsbError timed_out() { return UsbError{UsbErrorKind::Timeout, "Operation timed out"}; }
inline UsbError cancelled() { return UsbError{UsbErrorKind::Cancelled, "Transfer cancelled"}; }
inline UsbError not_claimed(uint8_t number) {
  return UsbError{UsbErrorKind::NotFound, "interface " + std::to_string(number) + " not claimed"};
}

// A polling step for clocks the fake cannot wait on (a test's clock moves when the test says).
inline constexpr std::chrono::milliseconds FOREIGN_CLOCK_POLL{2};

inline UsbTransferResult give(std::span<uint8_t> data, const std::vector<uint8_t>& bytes) {
  const std::size_t n = std::min(bytes.size(), data.size());
  if (n > 0) std::memcpy(data.data(), bytes.data(), n);
  return UsbTransferResult{n, std::nullopt};
}

}  // namespace mero::usb::fake_detail

namespace mero::usb {

class FakeAsyncTransfer final : public UsbAsyncTransfer {
 public:
  FakeAsyncTransfer(std::weak_ptr<FakeUsbDevice> device, uint64_t id) : device_(std::move(device)), id_(id) {}
  void cancel() override {
    if (auto device = device_.lock()) device->cancel(id_);
  }

 private:
  std::weak_ptr<FakeUsbDevice> device_;
  uint64_t id_;
};

class FakeUsbHandle final : public UsbDeviceHandle {
 public:
  explicit FakeUsbHandle(std::shared_ptr<FakeUsbDevice> device);
  ~FakeUsbHandle() override;

  // The device's state (fake_usb_device_model.cpp).
  UsbResult<std::vector<UsbConfiguration>> configurations() override;
  UsbResult<uint8_t> active_configuration() override;
  UsbResult<void> claim_interface(uint8_t number) override;
  void release_interface(uint8_t number) override;
  UsbResult<void> set_configuration(uint8_t value) override;
  UsbResult<void> set_alternate_setting(uint8_t number, uint8_t alternate) override;
  UsbResult<void> clear_halt(uint8_t endpoint) override;
  UsbResult<void> reset() override;

  // Transfers (fake_usb_transfers.cpp).
  UsbResult<std::shared_ptr<UsbAsyncTransfer>> submit(const UsbAsyncRequest& request, UsbCompletion done) override;
  UsbTransferResult control_transfer(uint8_t interface_number, const UsbControlSetup& setup, std::span<uint8_t> data,
                                     std::optional<std::chrono::milliseconds> timeout) override;
  UsbTransferResult transfer(uint8_t endpoint, UsbEndpointType type, std::span<uint8_t> data,
                             std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<FakeUsbDevice> device_;
  std::set<uint8_t> mine_;  // interfaces claimed through this handle
};

}  // namespace mero::usb
