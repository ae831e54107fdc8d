#include "platform/fake_usb_access.h"

#include <algorithm>
#include <cstring>

namespace mero::usb {
namespace {

UsbError no_device() { return UsbError{UsbErrorKind::NoDevice, "No such device (it may have been disconnected)"}; }
UsbError stall() { return UsbError{UsbErrorKind::Stall, "Pipe error"}; }
UsbError timed_out() { return UsbError{UsbErrorKind::Timeout, "Operation timed out"}; }
UsbError not_claimed(uint8_t number) {
  return UsbError{UsbErrorKind::NotFound, "interface " + std::to_string(number) + " not claimed"};
}

}  // namespace

class FakeUsbHandle final : public UsbDeviceHandle {
 public:
  explicit FakeUsbHandle(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}
  ~FakeUsbHandle() override {
    std::lock_guard lock(device_->lock_);
    for (const uint8_t n : mine_) device_->claimed_.erase(n);
    --device_->open_handles_;
  }

  UsbResult<std::vector<UsbConfiguration>> configurations() override { return device_->spec_.configurations; }

  UsbResult<uint8_t> active_configuration() override {
    if (device_->spec_.active_configuration == 0) return fail(UsbError{UsbErrorKind::Other, "Other error"});
    return device_->spec_.active_configuration;
  }

  UsbResult<void> claim_interface(uint8_t number) override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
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

  UsbTransferResult control_transfer(uint8_t interface_number, const UsbControlSetup& setup, std::span<uint8_t> data,
                                     std::optional<std::chrono::milliseconds> timeout) override {
    FakeControlHandler handler;
    {
      std::unique_lock lock(device_->lock_);
      if (device_->disconnected_) return {0, no_device()};
      if (mine_.count(interface_number) == 0) return {0, not_claimed(interface_number)};
      if (data.size() > 0xFFFF) return {0, UsbError{UsbErrorKind::InvalidParam, "control transfer too long"}};
      device_->control_log_.push_back(FakeControlRecord{interface_number, setup, data.size()});
      const auto fault = device_->fault_of(0);
      if (fault.kind == FakeFault::Stall) return {0, stall()};
      if (fault.kind == FakeFault::Hang) {
        const auto released = [&] { return device_->disconnected_ || device_->fault_of(0).kind != FakeFault::Hang; };
        if (timeout) {
          if (!device_->changed_.wait_for(lock, *timeout, released)) return {0, timed_out()};
        } else {
          device_->changed_.wait(lock, released);
        }
        if (device_->disconnected_) return {0, no_device()};
      }
      handler = device_->spec_.on_control;
    }
    if (!handler) return {0, stall()};
    return handler(setup, data);
  }

  UsbTransferResult transfer(uint8_t endpoint, UsbEndpointType, std::span<uint8_t> data,
                             std::chrono::milliseconds timeout) override {
    std::unique_lock lock(device_->lock_);
    if (device_->disconnected_) return {0, no_device()};
    if (const auto number = interface_for(endpoint); !number || mine_.count(*number) == 0) {
      return {0, not_claimed(number.value_or(0))};
    }
    const auto fault = device_->fault_of(endpoint);
    const std::size_t limit = fault.kind == FakeFault::None ? data.size() : std::min(fault.after_bytes, data.size());
    std::size_t moved = 0;
    if ((endpoint & 0x80) == 0) {
      moved = limit;
      auto& out = device_->out_data_[endpoint];
      out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved));
      if (const auto loop = device_->spec_.loopback.find(endpoint); loop != device_->spec_.loopback.end() && moved > 0) {
        device_->in_queues_[loop->second].emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved));
      }
      device_->changed_.notify_all();
    } else {
      auto& queue = device_->in_queues_[endpoint];
      if (fault.kind == FakeFault::None &&
          !device_->changed_.wait_for(lock, timeout, [&] { return !queue.empty() || device_->disconnected_; })) {
        return {0, timed_out()};
      }
      if (device_->disconnected_) return {0, no_device()};
      while (moved < limit && !queue.empty()) {
        auto& chunk = queue.front();
        const std::size_t n = std::min(chunk.size(), limit - moved);
        std::memcpy(data.data() + moved, chunk.data(), n);
        moved += n;
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) queue.pop_front();
        if (fault.kind == FakeFault::None) break;  // a short packet ends the transfer
      }
    }
    if (fault.kind == FakeFault::Stall) return {moved, stall()};
    if (fault.kind == FakeFault::Hang) {
      device_->changed_.wait_for(lock, timeout, [&] { return device_->disconnected_; });
      return {moved, device_->disconnected_ ? no_device() : timed_out()};
    }
    return {moved, std::nullopt};
  }

 private:
  std::optional<uint8_t> interface_for(uint8_t endpoint) const {
    for (const auto& c : device_->spec_.configurations) {
      if (c.value == device_->spec_.active_configuration) return interface_of_endpoint(c, endpoint);
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeUsbDevice> device_;
  std::set<uint8_t> mine_;
};

FakeUsbDevice::Fault FakeUsbDevice::fault_of(uint8_t endpoint) const {
  const auto it = faults_.find(endpoint);
  return it == faults_.end() ? Fault{} : it->second;
}

UsbResult<std::unique_ptr<UsbDeviceHandle>> FakeUsbDevice::open() {
  if (spec_.open_error) return fail(*spec_.open_error);
  {
    std::lock_guard lock(lock_);
    if (disconnected_) return fail(no_device());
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

void FakeUsbDevice::set_fault(uint8_t endpoint, FakeFault fault, std::size_t after_bytes) {
  std::lock_guard lock(lock_);
  faults_[endpoint] = Fault{fault, after_bytes};
  changed_.notify_all();
}

void FakeUsbDevice::disconnect() {
  std::lock_guard lock(lock_);
  disconnected_ = true;
  changed_.notify_all();
}

std::set<uint8_t> FakeUsbDevice::claimed() const {
  std::lock_guard lock(lock_);
  return claimed_;
}

int FakeUsbDevice::open_handles() const {
  std::lock_guard lock(lock_);
  return open_handles_;
}

std::vector<FakeControlRecord> FakeUsbDevice::control_log() const {
  std::lock_guard lock(lock_);
  return control_log_;
}

FakeUsbDeviceSpec fake_loopback_device(UsbDeviceFacts facts) {
  FakeUsbDeviceSpec spec;
  spec.facts = std::move(facts);
  UsbConfiguration config;
  config.value = 1;
  config.settings.push_back(UsbInterfaceSetting{0, 0, 0xFF, 0, 0,
                                                {{FAKE_BULK_OUT, UsbEndpointType::Bulk, 512},
                                                 {FAKE_BULK_IN, UsbEndpointType::Bulk, 512}}});
  config.settings.push_back(
      UsbInterfaceSetting{1, 0, 0x03, 0, 0, {{FAKE_INTERRUPT_IN, UsbEndpointType::Interrupt, 8}}});
  spec.configurations = {config};
  spec.loopback = {{FAKE_BULK_OUT, FAKE_BULK_IN}};

  const UsbDeviceFacts f = spec.facts;
  auto stored = std::make_shared<std::vector<uint8_t>>();
  auto stored_lock = std::make_shared<std::mutex>();
  spec.on_control = [f, stored, stored_lock](const UsbControlSetup& s, std::span<uint8_t> data) -> UsbTransferResult {
    const auto give = [&](const std::vector<uint8_t>& bytes) {
      const std::size_t n = std::min(bytes.size(), data.size());
      std::memcpy(data.data(), bytes.data(), n);
      return UsbTransferResult{n, std::nullopt};
    };
    if (s.request_type == 0x80 && s.request == 6 && (s.value >> 8) == 1) {  // GET_DESCRIPTOR, device
      return give({18, 1, 0x00, 0x02, f.class_code, f.subclass_code, f.protocol_code, 64,
                   static_cast<uint8_t>(f.vendor_id), static_cast<uint8_t>(f.vendor_id >> 8),
                   static_cast<uint8_t>(f.product_id), static_cast<uint8_t>(f.product_id >> 8),
                   static_cast<uint8_t>(f.bcd_device), static_cast<uint8_t>(f.bcd_device >> 8), 0, 0, 0, 1});
    }
    if ((s.request_type & 0x7F) <= 2 && (s.request_type & 0x80) != 0 && s.request == 0) return give({0, 0});
    if (s.request_type == 0x41 && s.request == FAKE_VENDOR_STORE) {
      std::lock_guard lock(*stored_lock);
      stored->assign(data.begin(), data.end());
      return {data.size(), std::nullopt};
    }
    if (s.request_type == 0xC1 && s.request == FAKE_VENDOR_FETCH) {
      std::lock_guard lock(*stored_lock);
      return give(*stored);
    }
    return {0, stall()};
  };
  return spec;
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
