#include "usbip/usbip_device_session.h"

#include "logging/logger.h"

namespace mero::usb::usbip {
int32_t urb_status(const std::optional<UsbError>& error) {
  if (!error) return STATUS_OK;
  switch (error->kind) {
    case UsbErrorKind::Timeout:
    case UsbErrorKind::Cancelled: return STATUS_CANCELLED;
    case UsbErrorKind::Stall: return STATUS_STALL;
    case UsbErrorKind::NoDevice: return STATUS_NO_DEVICE;
    default: return STATUS_IO;
  }
}

UsbipDeviceSession::UsbipDeviceSession(std::unique_ptr<UsbDeviceHandle> device,
                                       std::chrono::milliseconds transfer_timeout)
    : device_(std::move(device)), transfer_timeout_(transfer_timeout) {}

UsbipDeviceSession::~UsbipDeviceSession() { release_all(); }

void UsbipDeviceSession::release_all() {
  endpoints_.clear();
  for (const auto& [number, claimed] : interfaces_) {
    if (claimed) device_->release_interface(number);
  }
  interfaces_.clear();
}

std::optional<UsbConfiguration> UsbipDeviceSession::active_configuration() {
  auto value = device_->active_configuration();
  if (!value) return std::nullopt;
  auto configurations = device_->configurations();
  if (!configurations) return std::nullopt;
  for (auto& c : *configurations) {
    if (c.value == *value) return std::move(c);
  }
  return std::nullopt;
}

int32_t UsbipDeviceSession::get_or_claim(uint8_t number) {
  if (interfaces_.count(number) != 0) return STATUS_OK;
  auto claimed = device_->claim_interface(number);
  if (!claimed) claimed = device_->claim_interface(number);  // a driver letting go may need a moment
  if (!claimed) {
    MERO_LOG_WARN(log::targets::USB_USBIP, "usbip failed to claim interface {}: {}", number, claimed.error().message);
    return STATUS_BUSY;
  }
  interfaces_[number] = true;
  return STATUS_OK;
}

UrbResult UsbipDeviceSession::control(const UrbHeader& urb, std::span<uint8_t> in, std::span<const uint8_t> out) {
  const SetupPacket setup = parse_setup(urb.setup);
  if (setup.request_type == 0x00 && setup.request == 9) {
    // SET_CONFIGURATION would pull the interfaces from under the session: refused, and the
    // client starts again from a clean state.
    release_all();
    return {STATUS_STALL, 0};
  }
  const uint8_t recipient = setup.request_type & 0x1F;
  uint8_t type = (setup.request_type >> 5) & 0x03;
  if (type == 3) type = 2;  // reserved: sent as vendor
  const bool is_in = urb.is_in() || (setup.request_type & 0x80) != 0;
  const uint8_t request_type =
      static_cast<uint8_t>((is_in ? 0x80 : 0x00) | (type << 5) | recipient);

  uint8_t number = 0;
  if (recipient == 1) {
    number = static_cast<uint8_t>(setup.index & 0xFF);
  } else if (!interfaces_.empty()) {
    number = interfaces_.begin()->first;
  } else if (auto config = active_configuration(); config && !config->settings.empty()) {
    number = config->settings.front().interface_number;
  }
  if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) return {claimed, 0};

  const UsbControlSetup request{request_type, setup.request, setup.value, setup.index};
  if (is_in) {
    const std::size_t wanted = setup.length != 0 ? setup.length : in.size();
    const auto span = in.first(std::min({wanted, in.size(), std::size_t{MAX_CONTROL_DATA}}));
    const auto r = device_->control_transfer(number, request, span, std::nullopt);
    return {urb_status(r.error), static_cast<uint32_t>(std::min(r.actual_length, span.size()))};
  }
  std::vector<uint8_t> data(out.begin(), out.end());  // the transfer takes a writable buffer
  const auto r = device_->control_transfer(number, request, data, std::nullopt);
  return {urb_status(r.error), r.ok() ? static_cast<uint32_t>(data.size()) : 0};
}

UrbResult UsbipDeviceSession::bulk_or_interrupt(const UrbHeader& urb, std::span<uint8_t> in,
                                                std::span<const uint8_t> out) {
  const uint8_t address = static_cast<uint8_t>((urb.is_in() ? 0x80 : 0x00) | (urb.ep & 0x0F));
  auto open = endpoints_.find(address);
  if (open == endpoints_.end()) {
    const auto config = active_configuration();
    if (!config) return {STATUS_IO, 0};
    const UsbEndpointDescriptor* found = nullptr;
    uint8_t number = 0;
    for (const auto& setting : config->settings) {
      for (const auto& e : setting.endpoints) {
        if (e.address == address && found == nullptr) {
          found = &e;
          number = setting.interface_number;
        }
      }
    }
    if (found == nullptr) return {STATUS_INVALID, 0};
    if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) return {claimed, 0};
    if (found->type != UsbEndpointType::Bulk && found->type != UsbEndpointType::Interrupt) return {STATUS_INVALID, 0};
    open = endpoints_.emplace(address, found->type).first;
  }
  if (urb.is_in()) {
    const auto r = device_->transfer(address, open->second, in, transfer_timeout_);
    return {urb_status(r.error), static_cast<uint32_t>(std::min(r.actual_length, in.size()))};
  }
  std::vector<uint8_t> data(out.begin(), out.end());
  const auto r = device_->transfer(address, open->second, data, transfer_timeout_);
  return {urb_status(r.error), static_cast<uint32_t>(r.actual_length)};
}

}  // namespace mero::usb::usbip
