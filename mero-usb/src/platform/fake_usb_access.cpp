#include "platform/fake_usb_access.h"

#include <algorithm>
#include <cstring>

namespace mero::usb {

class FakeUsbHandle final : public UsbDeviceHandle {
 public:
  explicit FakeUsbHandle(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}
  ~FakeUsbHandle() override {
    std::lock_guard lock(device_->lock_);
    for (const uint8_t n : mine_) device_->claimed_.erase(n);
    --device_->open_handles_;
  }

  UsbResult<std::vector<UsbConfiguration>> configurations() override { return device_->spec_.configurations; }

  UsbResult<uint8_t> active_configuration() override { return device_->spec_.active_configuration; }

  UsbResult<void> claim_interface(uint8_t number) override {
    std::lock_guard lock(device_->lock_);
    if (device_->claim_failures_left_ < 0) device_->claim_failures_left_ = device_->spec_.claim_failures;
    if (device_->claim_failures_left_ > 0) {
      --device_->claim_failures_left_;
      return fail(UsbError{UsbErrorKind::Busy, "Resource busy"});
    }
    device_->claimed_.insert(number);
    mine_.insert(number);
    return {};
  }

  void release_interface(uint8_t number) override {
    std::lock_guard lock(device_->lock_);
    if (mine_.erase(number) != 0) device_->claimed_.erase(number);
  }

  UsbResult<std::size_t> control_transfer(const UsbControlSetup& setup, std::span<uint8_t> data,
                                          std::optional<std::chrono::milliseconds>) override {
    if (!device_->spec_.on_control) return fail(UsbError{UsbErrorKind::Stall, "Pipe error"});
    return device_->spec_.on_control(setup, data);
  }

  UsbResult<std::size_t> transfer(uint8_t endpoint, UsbEndpointType, std::span<uint8_t> data,
                                  std::chrono::milliseconds timeout) override {
    std::unique_lock lock(device_->lock_);
    if ((endpoint & 0x80) == 0) {
      auto& out = device_->out_data_[endpoint];
      out.insert(out.end(), data.begin(), data.end());
      device_->changed_.notify_all();
      return data.size();
    }
    auto& queue = device_->in_queues_[endpoint];
    if (!device_->changed_.wait_for(lock, timeout, [&] { return !queue.empty(); })) {
      return fail(UsbError{UsbErrorKind::Timeout, "Operation timed out"});
    }
    auto& chunk = queue.front();
    const std::size_t n = std::min(chunk.size(), data.size());
    std::memcpy(data.data(), chunk.data(), n);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) queue.pop_front();
    return n;
  }

 private:
  std::shared_ptr<FakeUsbDevice> device_;
  std::set<uint8_t> mine_;
};

UsbResult<std::unique_ptr<UsbDeviceHandle>> FakeUsbDevice::open() {
  if (spec_.open_error) return fail(*spec_.open_error);
  {
    std::lock_guard lock(lock_);
    ++open_handles_;
  }
  return std::unique_ptr<UsbDeviceHandle>(std::make_unique<FakeUsbHandle>(shared_from_this()));
}

void FakeUsbDevice::queue_in(uint8_t endpoint, std::vector<uint8_t> bytes) {
  std::lock_guard lock(lock_);
  in_queues_[endpoint].push_back(std::move(bytes));
  changed_.notify_all();
}

std::vector<uint8_t> FakeUsbDevice::out_data(uint8_t endpoint) const {
  std::lock_guard lock(lock_);
  const auto it = out_data_.find(endpoint);
  return it == out_data_.end() ? std::vector<uint8_t>{} : it->second;
}

std::set<uint8_t> FakeUsbDevice::claimed() const {
  std::lock_guard lock(lock_);
  return claimed_;
}

int FakeUsbDevice::open_handles() const {
  std::lock_guard lock(lock_);
  return open_handles_;
}

std::shared_ptr<FakeUsbDevice> FakeUsbAccess::add(FakeUsbDeviceSpec spec) {
  auto device = std::make_shared<FakeUsbDevice>(std::move(spec));
  std::lock_guard lock(lock_);
  devices_.push_back(device);
  return device;
}

std::shared_ptr<FakeUsbDevice> FakeUsbAccess::add(UsbDeviceFacts facts) {
  FakeUsbDeviceSpec spec;
  spec.facts = std::move(facts);
  return add(std::move(spec));
}

void FakeUsbAccess::remove(const std::shared_ptr<FakeUsbDevice>& device) {
  std::lock_guard lock(lock_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void FakeUsbAccess::fail_listing(std::optional<UsbError> error) {
  std::lock_guard lock(lock_);
  list_error_ = std::move(error);
}

UsbResult<std::vector<UsbDeviceRef>> FakeUsbAccess::list_devices() {
  std::lock_guard lock(lock_);
  if (list_error_) return fail(*list_error_);
  return std::vector<UsbDeviceRef>(devices_.begin(), devices_.end());
}

}  // namespace mero::usb
