// The fake USB device's model: its descriptors and the standard requests it answers itself,
// its configuration, alternate settings, claims and halts, the handles opened on it, and the
// device set that lists it.
#include <algorithm>
#include <cstring>
#include <utility>

#include "mero_usb/fakes/fake_usb_internal.h"

namespace mero::usb {
namespace {

using namespace fake_detail;

// Appends the value low byte first, as USB descriptors store 16-bit fields.
void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// UTF-8 text as a string descriptor (UTF-16LE; characters beyond the BMP become U+FFFD).
std::vector<uint8_t> string_descriptor(const std::string& text) {
  // Starts with a placeholder length byte and descriptor type 3. The length is filled in once the
  // text is encoded.
  std::vector<uint8_t> out = {0, 3};
  // The size check stops at 254 bytes, so the length still fits in one byte. Each character adds 2
  // bytes, which allows at most 126 characters.
  for (std::size_t i = 0; i < text.size() && out.size() < 254;) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
    }
    put_le16(out, static_cast<uint16_t>(cp));
    i += n;
  }
  out[0] = static_cast<uint8_t>(out.size());
  return out;
}

// Gives the transfer-type bits of an endpoint descriptor's bmAttributes.
uint8_t attributes_of(UsbEndpointType type) {
  switch (type) {
    case UsbEndpointType::Control: return 0;
    case UsbEndpointType::Isochronous: return 1;
    case UsbEndpointType::Bulk: return 2;
    case UsbEndpointType::Interrupt: return 3;
  }
  // Reached only for a value outside the four enumerators, and treats it as bulk.
  return 2;
}

}  // namespace

FakeUsbHandle::FakeUsbHandle(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}

// Releases only the interfaces this handle claimed, so another handle's claims stay. Unlike
// release_interface, it leaves their alternate settings as they were.
FakeUsbHandle::~FakeUsbHandle() {
  std::lock_guard lock(device_->lock_);
  for (const uint8_t n : mine_) device_->claimed_.erase(n);
  --device_->open_handles_;
}

UsbResult<std::vector<UsbConfiguration>> FakeUsbHandle::configurations() { return device_->spec_.configurations; }

UsbResult<uint8_t> FakeUsbHandle::active_configuration() {
  std::lock_guard lock(device_->lock_);
  if (device_->disconnected_) return fail(no_device());
  // A configuration value of 0, whether from the spec or from set_configuration(0), makes this
  // fail.
  if (device_->configuration_ == 0) return fail(UsbError{UsbErrorKind::Other, "Other error"});
  return device_->configuration_;
}

UsbResult<void> FakeUsbHandle::claim_interface(uint8_t number) {
  std::lock_guard lock(device_->lock_);
  if (device_->disconnected_) return fail(no_device());
  // Unclaimable interfaces fail before the failure counter is read, so they use up none of
  // claim_failures.
  if (device_->spec_.unclaimable.count(number) != 0) return fail(UsbError{UsbErrorKind::Busy, "Resource busy"});
  // The -1 sentinel loads the counter on the first claim that gets this far. The counter is shared
  // by every handle and interface. With claim_failures = 2, the first two such claims fail with
  // Busy and the third succeeds.
  if (device_->claim_failures_left_ < 0) device_->claim_failures_left_ = device_->spec_.claim_failures;
  if (device_->claim_failures_left_ > 0) {
    --device_->claim_failures_left_;
    return fail(UsbError{UsbErrorKind::Busy, "Resource busy"});
  }
  device_->claimed_.insert(number);
  mine_.insert(number);
  return {};
}

void FakeUsbHandle::release_interface(uint8_t number) {
  std::lock_guard lock(device_->lock_);
  // An interface this handle did not claim is left alone. A real release erases the interface's
  // alternate entry, so it reads as 0 again.
  if (mine_.erase(number) != 0) {
    device_->claimed_.erase(number);
    device_->alternate_.erase(number);
  }
}

UsbResult<void> FakeUsbHandle::set_configuration(uint8_t value) {
  std::lock_guard lock(device_->lock_);
  if (device_->disconnected_) return fail(no_device());
  // Only this handle's own claims block the change. Claims held through other handles do not.
  if (!mine_.empty()) return fail(UsbError{UsbErrorKind::Busy, "Resource busy"});
  const auto& configs = device_->spec_.configurations;
  // Value 0 is accepted and leaves the device unconfigured. Any other value must match a
  // configuration's value, not its position.
  if (value != 0 && std::none_of(configs.begin(), configs.end(), [&](const auto& c) { return c.value == value; })) {
    return fail(UsbError{UsbErrorKind::NotFound, "Entity not found"});
  }
  device_->configuration_ = value;
  device_->alternate_.clear();
  return {};
}

UsbResult<void> FakeUsbHandle::set_alternate_setting(uint8_t number, uint8_t alternate) {
  std::lock_guard lock(device_->lock_);
  if (device_->disconnected_) return fail(no_device());
  if (mine_.count(number) == 0) return fail(not_claimed(number));
  bool found = false;
  for (const auto& c : device_->spec_.configurations) {
    if (c.value != device_->configuration_) continue;
    // Searches only the active configuration, so a setting that exists only in another
    // configuration gives NotFound.
    for (const auto& s : c.settings) found = found || (s.interface_number == number && s.alternate_setting == alternate);
  }
  if (!found) return fail(UsbError{UsbErrorKind::NotFound, "Entity not found"});
  device_->alternate_[number] = alternate;
  return {};
}

UsbResult<void> FakeUsbHandle::clear_halt(uint8_t endpoint) {
  std::lock_guard lock(device_->lock_);
  if (device_->disconnected_) return fail(no_device());
  const auto number = device_->interface_of(endpoint);
  // The endpoint must belong to a currently selected setting of an interface this handle claimed.
  // An unknown endpoint is reported as not claimed on interface 0.
  if (!number || mine_.count(*number) == 0) return fail(not_claimed(number.value_or(0)));
  // Every clear is logged, even when no fault was set.
  device_->cleared_halts_.push_back(endpoint);
  // Only a Stall fault is cleared here. A Hang fault stays.
  if (device_->fault_of(endpoint).kind == FakeFault::Stall) device_->faults_.erase(endpoint);
  return {};
}

// Counts the reset, puts every interface back to alternate 0 and drops all faults. The
// configuration and the claims are kept.
UsbResult<void> FakeUsbHandle::reset() {
  std::lock_guard lock(device_->lock_);
  if (device_->disconnected_) return fail(no_device());
  ++device_->resets_;
  device_->alternate_.clear();
  device_->faults_.clear();
  return {};
}

FakeUsbDevice::FakeUsbDevice(FakeUsbDeviceSpec spec) : spec_(std::move(spec)) {
  // Starts in the spec's configuration, where 0 means active_configuration() fails until
  // set_configuration picks one.
  configuration_ = spec_.active_configuration;
}

FakeUsbDevice::~FakeUsbDevice() {
  {
    std::lock_guard lock(lock_);
    // quit_ is set under the lock so the completion loop sees it when it wakes.
    quit_ = true;
    changed_.notify_all();
  }
  if (!completer_.joinable()) return;
  // A thread cannot join itself (std::thread::join throws in that case), so the completion thread
  // detaches instead.
  if (completer_.get_id() == std::this_thread::get_id()) {
    completer_.detach();  // the last holder let go inside a completion; the loop ends by itself
  } else {
    completer_.join();
  }
}

FakeUsbDevice::Fault FakeUsbDevice::fault_of(uint8_t endpoint) const {
  const auto it = faults_.find(endpoint);
  // An endpoint with no entry has FakeFault::None.
  return it == faults_.end() ? Fault{} : it->second;
}

// Looks only in the active configuration and, for each interface, only in its selected alternate
// setting (0 by default). On the loopback device, after interface 0 moves to alternate 1, 0x83 is
// found and 0x01 is not.
FakeUsbDevice::EndpointPlace FakeUsbDevice::place_of(uint8_t address) const {
  for (const auto& c : spec_.configurations) {
    if (c.value != configuration_) continue;
    for (const auto& s : c.settings) {
      const auto alt = alternate_.find(s.interface_number);
      if (s.alternate_setting != (alt == alternate_.end() ? 0 : alt->second)) continue;
      for (const auto& e : s.endpoints) {
        if (e.address == address) return {&s, &e};
      }
    }
  }
  return {};
}

const UsbEndpointDescriptor* FakeUsbDevice::endpoint_of(uint8_t address) const { return place_of(address).endpoint; }

std::optional<uint8_t> FakeUsbDevice::interface_of(uint8_t endpoint) const {
  const auto* setting = place_of(endpoint).setting;
  if (setting == nullptr) return std::nullopt;
  return setting->interface_number;
}

std::optional<UsbTransferResult> FakeUsbDevice::standard_control(const UsbControlSetup& s,
                                                                 std::span<uint8_t> data) const {
  const auto& f = spec_.facts;
  // Answers GET_STATUS (request 0, device-to-host, standard type, recipient device, interface or
  // endpoint) with two zero bytes.
  if ((s.request_type & 0x7F) <= 2 && (s.request_type & 0x80) != 0 && s.request == 0) return give(data, {0, 0});
  // Anything other than a standard device GET_DESCRIPTOR gives nullopt, so run_control passes it
  // on to the feeds and handler.
  if (s.request_type != 0x80 || s.request != 6) return std::nullopt;
  const uint8_t kind = static_cast<uint8_t>(s.value >> 8);
  const uint8_t index = static_cast<uint8_t>(s.value);
  if (kind == 1) {
    // The device descriptor is 18 bytes: USB 2.00 and a 64-byte control packet. String indexes 1
    // to 3 are set only when that text exists, and the configuration count is at least 1.
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, f.class_code, f.subclass_code, f.protocol_code, 64};
    put_le16(d, f.vendor_id);
    put_le16(d, f.product_id);
    put_le16(d, f.bcd_device);
    d.push_back(f.manufacturer ? 1 : 0);
    d.push_back(f.product ? 2 : 0);
    d.push_back(f.serial_number ? 3 : 0);
    d.push_back(static_cast<uint8_t>(std::max<std::size_t>(1, spec_.configurations.size())));
    return give(data, d);
  }
  if (kind == 2) {
    // The descriptor index is a position in the configurations list, not a configuration value. An
    // index past the end stalls.
    if (index >= spec_.configurations.size()) return UsbTransferResult{0, stall()};
    const auto& c = spec_.configurations[index];
    std::set<uint8_t> interfaces;
    for (const auto& setting : c.settings) interfaces.insert(setting.interface_number);
    // bNumInterfaces counts distinct interface numbers, not settings; the loopback device has 3
    // settings and reports 2. wTotalLength (bytes 2 and 3) is patched after the descriptor is
    // built.
    std::vector<uint8_t> d = {9, 2, 0, 0, static_cast<uint8_t>(interfaces.size()), c.value, 0, 0x80, 50};
    for (const auto& setting : c.settings) {
      d.insert(d.end(), {9, 4, setting.interface_number, setting.alternate_setting,
                         static_cast<uint8_t>(setting.endpoints.size()), setting.class_code, setting.subclass_code,
                         setting.protocol_code, 0});
      // Class descriptors follow only alternate setting 0 of their interface.
      if (const auto extra = spec_.extra_descriptors.find(setting.interface_number);
          extra != spec_.extra_descriptors.end() && setting.alternate_setting == 0) {
        d.insert(d.end(), extra->second.begin(), extra->second.end());
      }
      for (const auto& e : setting.endpoints) {
        d.insert(d.end(), {7, 5, e.address, attributes_of(e.type)});
        put_le16(d, e.max_packet_size);
        // Interrupt endpoints get polling interval 10, and the others 0.
        d.push_back(e.type == UsbEndpointType::Interrupt ? 10 : 0);
      }
    }
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return give(data, d);
  }
  if (kind == 3) {
    // String index 0 gives the language ID list with the single ID 0x0409.
    if (index == 0) return give(data, {4, 3, 0x09, 0x04});
    const std::optional<std::string>* text = index == 1 ? &f.manufacturer : index == 2 ? &f.product
                                             : index == 3 ? &f.serial_number : nullptr;
    // An index above 3, or one whose text is absent, stalls.
    if (text == nullptr || !*text) return UsbTransferResult{0, stall()};
    return give(data, string_descriptor(**text));
  }
  return UsbTransferResult{0, stall()};
}

UsbTransferResult FakeUsbDevice::run_control(const UsbControlSetup& setup, std::span<uint8_t> data) {
  // Standard requests never reach the feeds or on_control.
  if (auto standard = standard_control(setup, data)) return *standard;
  for (const auto& feed : spec_.control_feeds) {
    // Only host-to-device requests matching a feed's type and request are fed; IN requests are
    // skipped.
    if (feed.request_type != setup.request_type || feed.request != setup.request || (setup.request_type & 0x80) != 0) {
      continue;
    }
    queue_in(feed.endpoint, std::vector<uint8_t>(data.begin(), data.end()));
    // Without a handler, the first matching feed ends the request, reported as fully sent. With a
    // handler, every matching feed queues the data and the handler still answers.
    if (!spec_.on_control) return {data.size(), std::nullopt};
  }
  if (!spec_.on_control) return {0, stall()};
  return spec_.on_control(setup, data);
}

UsbResult<std::unique_ptr<UsbDeviceHandle>> FakeUsbDevice::open() {
  // open_error is checked before the disconnect state, so it wins even after disconnect.
  if (spec_.open_error) return fail(*spec_.open_error);
  {
    std::lock_guard lock(lock_);
    if (disconnected_) return fail(no_device());
    // Counted here and given back in the handle's destructor. shared_from_this needs the device to
    // be owned by a shared_ptr, as add does.
    ++open_handles_;
  }
  return std::unique_ptr<UsbDeviceHandle>(std::make_unique<FakeUsbHandle>(shared_from_this()));
}

std::vector<uint8_t> FakeUsbDevice::out_data(uint8_t endpoint) const {
  std::lock_guard lock(lock_);
  const auto it = out_data_.find(endpoint);
  return it == out_data_.end() ? std::vector<uint8_t>{} : it->second;
}

uint64_t FakeUsbDevice::out_bytes(uint8_t endpoint) const {
  std::lock_guard lock(lock_);
  const auto it = out_bytes_.find(endpoint);
  return it == out_bytes_.end() ? 0 : it->second;
}

int FakeUsbDevice::zero_packets(uint8_t endpoint) const {
  std::lock_guard lock(lock_);
  const auto it = zero_packets_.find(endpoint);
  return it == zero_packets_.end() ? 0 : it->second;
}

void FakeUsbDevice::set_fault(uint8_t endpoint, FakeFault fault, std::size_t after_bytes) {
  std::lock_guard lock(lock_);
  faults_[endpoint] = Fault{fault, after_bytes};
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

int FakeUsbDevice::pending_transfers() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(pending_.size());
}

uint8_t FakeUsbDevice::configuration_value() const {
  std::lock_guard lock(lock_);
  return configuration_;
}

uint8_t FakeUsbDevice::alternate_setting(uint8_t interface_number) const {
  std::lock_guard lock(lock_);
  const auto it = alternate_.find(interface_number);
  return it == alternate_.end() ? 0 : it->second;
}

std::vector<uint8_t> FakeUsbDevice::cleared_halts() const {
  std::lock_guard lock(lock_);
  return cleared_halts_;
}

int FakeUsbDevice::resets() const {
  std::lock_guard lock(lock_);
  return resets_;
}

FakeUsbDeviceSpec fake_loopback_device(UsbDeviceFacts facts) {
  FakeUsbDeviceSpec spec;
  spec.facts = std::move(facts);
  UsbConfiguration config;
  config.value = 1;
  config.settings.push_back(UsbInterfaceSetting{0, 0, 0xFF, 0, 0,
                                                {{FAKE_BULK_OUT, UsbEndpointType::Bulk, 512},
                                                 {FAKE_BULK_IN, UsbEndpointType::Bulk, 512}}});
  config.settings.push_back(UsbInterfaceSetting{0, 1, 0xFF, 0, 0, {{0x83, UsbEndpointType::Bulk, 512}}});
  config.settings.push_back(
      UsbInterfaceSetting{1, 0, 0x03, 0, 0, {{FAKE_INTERRUPT_IN, UsbEndpointType::Interrupt, 8}}});
  spec.configurations = {config};
  spec.loopback = {{FAKE_BULK_OUT, FAKE_BULK_IN}};

  // The stored data and its mutex are shared by every copy of the handler, so copies of the spec
  // see the same stored bytes, and control calls from several threads do not race.
  auto stored = std::make_shared<std::vector<uint8_t>>();
  auto stored_lock = std::make_shared<std::mutex>();
  spec.on_control = [stored, stored_lock](const UsbControlSetup& s, std::span<uint8_t> data) -> UsbTransferResult {
    // 0x41 is a vendor, interface-recipient, host-to-device request. The data replaces what was
    // stored, and a later fetch with 0xC1 returns it through give.
    if (s.request_type == 0x41 && s.request == FAKE_VENDOR_STORE) {
      std::lock_guard lock(*stored_lock);
      stored->assign(data.begin(), data.end());
      return {data.size(), std::nullopt};
    }
    if (s.request_type == 0xC1 && s.request == FAKE_VENDOR_FETCH) {
      std::lock_guard lock(*stored_lock);
      return give(data, *stored);
    }
    return {0, stall()};
  };
  return spec;
}

std::shared_ptr<FakeUsbDevice> FakeUsbAccess::add(FakeUsbDeviceSpec spec) {
  // The device is built before the access lock is taken, so its constructor runs outside it.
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

// Only takes the device out of later listings. Its handles and transfers keep working, since this
// does not call disconnect.
void FakeUsbAccess::remove(const std::shared_ptr<FakeUsbDevice>& device) {
  std::lock_guard lock(lock_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

void FakeUsbAccess::fail_listing(std::optional<UsbError> error) {
  std::lock_guard lock(lock_);
  // Passing nullopt makes listing succeed again.
  list_error_ = std::move(error);
}

std::vector<std::shared_ptr<FakeUsbDevice>> FakeUsbAccess::devices() const {
  std::lock_guard lock(lock_);
  return devices_;
}

void FakeUsbAccess::limit_transfer_memory(std::optional<std::size_t> bytes) {
  std::lock_guard lock(lock_);
  memory_limit_ = bytes;
}

std::optional<std::size_t> FakeUsbAccess::transfer_memory_limit() {
  std::lock_guard lock(lock_);
  return memory_limit_;
}

UsbResult<std::vector<UsbDeviceRef>> FakeUsbAccess::list_devices() {
  std::lock_guard lock(lock_);
  if (list_error_) return fail(*list_error_);
  // Returns the devices in the order they were added.
  return std::vector<UsbDeviceRef>(devices_.begin(), devices_.end());
}

}  // namespace mero::usb
