#include "usbip/usbip_device_session.h"

#include "logging/logger.h"

namespace mero::usb::usbip {
namespace {

// transfer_flags bit of a bulk OUT URB that must end with a zero-length packet.
constexpr uint32_t URB_ZERO_PACKET = 0x0040;

constexpr uint8_t REQUEST_CLEAR_FEATURE = 1;
constexpr uint8_t REQUEST_SET_CONFIGURATION = 9;
constexpr uint8_t REQUEST_SET_INTERFACE = 11;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;

}  // namespace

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

UsbipDeviceSession::UsbipDeviceSession(std::unique_ptr<UsbDeviceHandle> device, UsbipReplySink& replies,
                                       UsbipSessionLimits limits)
    : device_(std::move(device)), replies_(replies), limits_(limits) {}

UsbipDeviceSession::~UsbipDeviceSession() {
  cancel_all();
  release_all();
}

void UsbipDeviceSession::release_all() {
  endpoints_.clear();
  alternate_.clear();
  for (const auto& [number, claimed] : interfaces_) {
    if (claimed) device_->release_interface(number);
  }
  interfaces_.clear();
}

void UsbipDeviceSession::note_gone(const std::optional<UsbError>& error) {
  if (error && error->kind == UsbErrorKind::NoDevice) gone_ = true;
}

bool UsbipDeviceSession::device_gone() const {
  std::lock_guard lock(lock_);
  return gone_;
}

void UsbipDeviceSession::probe() {
  const auto config = device_->active_configuration();
  std::lock_guard lock(lock_);
  if (!config) note_gone(config.error());
}

std::size_t UsbipDeviceSession::in_flight() const {
  std::lock_guard lock(lock_);
  return in_flight_.size();
}

bool UsbipDeviceSession::wait_for_room(std::size_t bytes, std::chrono::milliseconds wait) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, wait, [&] {
    return in_flight_.empty() ||
           (in_flight_.size() < limits_.max_in_flight && in_flight_bytes_ + bytes <= limits_.max_in_flight_bytes);
  });
}

void UsbipDeviceSession::answer(uint32_t seqnum, int32_t status, uint32_t actual_length) {
  std::vector<uint8_t> reply(URB_HEADER_SIZE);
  write_ret_submit(reply, seqnum, status, actual_length);
  replies_.send(std::move(reply));
}

void UsbipDeviceSession::refuse(const UrbHeader& urb, int32_t status) {
  std::lock_guard lock(lock_);
  answer(urb.seqnum, status, 0);
}

void UsbipDeviceSession::unlink(const UrbHeader& urb) {
  const uint32_t victim = urb.transfer_flags;  // CMD_UNLINK carries the seqnum to unlink here
  std::shared_ptr<UsbAsyncTransfer> transfer;
  {
    std::lock_guard lock(lock_);
    for (auto& [id, entry] : in_flight_) {
      if (entry.seqnum == victim && !entry.unlinked_by) {
        entry.unlinked_by = urb.seqnum;
        transfer = entry.transfer;
        break;
      }
    }
    if (!transfer) {
      // Already answered, or unknown: nothing to cancel.
      replies_.send(ret_unlink(urb.seqnum, STATUS_OK));
      return;
    }
  }
  transfer->cancel();  // its completion answers the unlink
}

void UsbipDeviceSession::cancel_all() {
  std::vector<std::shared_ptr<UsbAsyncTransfer>> transfers;
  {
    std::lock_guard lock(lock_);
    for (auto& [id, entry] : in_flight_) {
      if (entry.transfer) transfers.push_back(entry.transfer);
    }
  }
  for (const auto& t : transfers) t->cancel();
  std::unique_lock lock(lock_);
  while (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight_.empty(); })) {
    MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host still waiting for {} cancelled transfers", in_flight_.size());
  }
}

void UsbipDeviceSession::submit(const UrbHeader& urb, std::vector<uint8_t> out) {
  if ((urb.ep & 0x0F) == 0) {
    control(urb, std::move(out));
  } else {
    bulk_or_interrupt(urb, std::move(out));
  }
}

void UsbipDeviceSession::start(const UrbHeader& urb, UsbAsyncRequest request, std::vector<uint8_t> buffer,
                               std::size_t size) {
  uint64_t id = 0;
  {
    std::lock_guard lock(lock_);
    id = next_id_++;
    InFlight entry;
    entry.seqnum = urb.seqnum;
    entry.is_in = urb.is_in();
    entry.buffer = std::move(buffer);
    entry.size = size;
    auto& placed = in_flight_.emplace(id, std::move(entry)).first->second;
    in_flight_bytes_ += size;
    // The transfer works on the entry's own buffer, which stays where it is until completion.
    request.data = placed.is_in ? std::span<uint8_t>(placed.buffer).subspan(URB_HEADER_SIZE)
                                : std::span<uint8_t>(placed.buffer);
  }
  // Submitted without the lock: a transfer may complete before submit returns.
  auto started = device_->submit(request, [this, id](const UsbTransferResult& result) { completed(id, result); });
  std::lock_guard lock(lock_);
  const auto it = in_flight_.find(id);
  if (!started) {
    if (it != in_flight_.end()) {
      in_flight_bytes_ -= it->second.size;
      in_flight_.erase(it);
    }
    note_gone(started.error());
    answer(urb.seqnum, urb_status(started.error()), 0);
    changed_.notify_all();
    return;
  }
  if (it != in_flight_.end()) it->second.transfer = std::move(started).value();
}

void UsbipDeviceSession::completed(uint64_t id, const UsbTransferResult& result) {
  std::lock_guard lock(lock_);
  const auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;
  InFlight entry = std::move(it->second);
  in_flight_.erase(it);
  in_flight_bytes_ -= entry.size;
  note_gone(result.error);
  if (entry.unlinked_by) {
    // Cancelled by the peer: the unlink is answered, the URB itself is not.
    replies_.send(ret_unlink(*entry.unlinked_by, STATUS_CANCELLED));
  } else if (entry.is_in) {
    const std::size_t capacity = entry.buffer.size() - URB_HEADER_SIZE;
    const auto actual = static_cast<uint32_t>(std::min(result.actual_length, capacity));
    entry.buffer.resize(URB_HEADER_SIZE + actual);
    write_ret_submit(entry.buffer, entry.seqnum, urb_status(result.error), actual);
    replies_.send(std::move(entry.buffer));
  } else {
    const auto actual = static_cast<uint32_t>(std::min(result.actual_length, entry.buffer.size()));
    answer(entry.seqnum, urb_status(result.error), actual);
    replies_.give_back(std::move(entry.buffer));
  }
  changed_.notify_all();
}

std::optional<UsbConfiguration> UsbipDeviceSession::active_configuration() {
  auto value = device_->active_configuration();
  if (!value) {
    std::lock_guard lock(lock_);
    note_gone(value.error());
    return std::nullopt;
  }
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
    {
      std::lock_guard lock(lock_);
      note_gone(claimed.error());
    }
    MERO_LOG_WARN(log::targets::USB_USBIP, "usbip failed to claim interface {}: {}", number, claimed.error().message);
    return claimed.error().kind == UsbErrorKind::NoDevice ? STATUS_NO_DEVICE : STATUS_BUSY;
  }
  interfaces_[number] = true;
  return STATUS_OK;
}

const UsbEndpointDescriptor* UsbipDeviceSession::find_endpoint(const UsbConfiguration& config, uint8_t address,
                                                               uint8_t& number) const {
  for (const auto& setting : config.settings) {
    const auto alt = alternate_.find(setting.interface_number);
    if (setting.alternate_setting != (alt == alternate_.end() ? 0 : alt->second)) continue;
    for (const auto& e : setting.endpoints) {
      if (e.address == address) {
        number = setting.interface_number;
        return &e;
      }
    }
  }
  return nullptr;
}

bool UsbipDeviceSession::standard_request(const UrbHeader& urb, const SetupPacket& setup) {
  UsbResult<void> done;
  if (setup.request_type == 0x00 && setup.request == REQUEST_SET_CONFIGURATION) {
    const auto value = static_cast<uint8_t>(setup.value & 0xFF);
    const auto active = device_->active_configuration();
    if (!active || *active != value) {
      // The interfaces belong to the old configuration: given back first, as the change needs.
      cancel_all();
      release_all();
      done = device_->set_configuration(value);
    }
  } else if (setup.request_type == 0x01 && setup.request == REQUEST_SET_INTERFACE) {
    const auto number = static_cast<uint8_t>(setup.index & 0xFF);
    const auto alternate = static_cast<uint8_t>(setup.value & 0xFF);
    if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) {
      refuse(urb, claimed);
      return true;
    }
    done = device_->set_alternate_setting(number, alternate);
    if (done) {
      alternate_[number] = alternate;
      // Later URBs find their endpoints in the new setting.
      std::erase_if(endpoints_, [&](const auto& e) { return e.second.second == number; });
    }
  } else if (setup.request_type == 0x02 && setup.request == REQUEST_CLEAR_FEATURE &&
             setup.value == FEATURE_ENDPOINT_HALT) {
    const auto endpoint = static_cast<uint8_t>(setup.index & 0xFF);
    const auto config = active_configuration();
    uint8_t number = 0;
    if (!config || find_endpoint(*config, endpoint, number) == nullptr) return false;  // the device answers
    if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) {
      refuse(urb, claimed);
      return true;
    }
    done = device_->clear_halt(endpoint);
  } else {
    return false;
  }
  std::lock_guard lock(lock_);
  if (!done) {
    note_gone(done.error());
    MERO_LOG_DEBUG(log::targets::USB_USBIP, "usbip standard request 0x{:02x}/{} failed: {}", setup.request_type,
                   setup.request, done.error().message);
  }
  answer(urb.seqnum, done ? STATUS_OK : urb_status(done.error()), 0);
  return true;
}

void UsbipDeviceSession::control(const UrbHeader& urb, std::vector<uint8_t> out) {
  const SetupPacket setup = parse_setup(urb.setup);
  if (standard_request(urb, setup)) return;

  const uint8_t recipient = setup.request_type & 0x1F;
  uint8_t type = (setup.request_type >> 5) & 0x03;
  if (type == 3) type = 2;  // reserved: sent as vendor
  const bool is_in = urb.is_in() || (setup.request_type & 0x80) != 0;
  const auto request_type = static_cast<uint8_t>((is_in ? 0x80 : 0x00) | (type << 5) | recipient);

  uint8_t number = 0;
  if (recipient == 1) {
    number = static_cast<uint8_t>(setup.index & 0xFF);
  } else if (!interfaces_.empty()) {
    number = interfaces_.begin()->first;
  } else if (auto config = active_configuration(); config && !config->settings.empty()) {
    number = config->settings.front().interface_number;
  }
  if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) return refuse(urb, claimed);

  UsbAsyncRequest request;
  request.type = UsbEndpointType::Control;
  request.interface_number = number;
  request.setup = UsbControlSetup{request_type, setup.request, setup.value, setup.index};
  request.timeout = limits_.control_timeout;
  if (is_in && urb.is_in()) {
    const std::size_t wanted = setup.length != 0 ? setup.length : urb.transfer_buffer_length;
    const std::size_t length = std::min({wanted, std::size_t{urb.transfer_buffer_length}, std::size_t{MAX_CONTROL_DATA}});
    start(urb, request, replies_.buffer(URB_HEADER_SIZE + length), length);
  } else if (is_in) {
    start(urb, request, {}, 0);  // an IN request in an OUT URB: no room for data, none is sent back
  } else {
    const std::size_t size = out.size();
    start(urb, request, std::move(out), size);
  }
}

void UsbipDeviceSession::bulk_or_interrupt(const UrbHeader& urb, std::vector<uint8_t> out) {
  const auto address = static_cast<uint8_t>((urb.is_in() ? 0x80 : 0x00) | (urb.ep & 0x0F));
  auto open = endpoints_.find(address);
  if (open == endpoints_.end()) {
    const auto config = active_configuration();
    if (!config) return refuse(urb, device_gone() ? STATUS_NO_DEVICE : STATUS_IO);
    uint8_t number = 0;
    const UsbEndpointDescriptor* found = find_endpoint(*config, address, number);
    if (found == nullptr) return refuse(urb, STATUS_INVALID);
    if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) return refuse(urb, claimed);
    if (found->type != UsbEndpointType::Bulk && found->type != UsbEndpointType::Interrupt) {
      return refuse(urb, STATUS_INVALID);
    }
    open = endpoints_.emplace(address, std::make_pair(found->type, number)).first;
  }
  UsbAsyncRequest request;
  request.type = open->second.first;
  request.endpoint = address;
  if (urb.is_in()) {
    const std::size_t length = urb.transfer_buffer_length;
    start(urb, request, replies_.buffer(URB_HEADER_SIZE + length), length);
  } else {
    request.zero_packet = request.type == UsbEndpointType::Bulk && (urb.transfer_flags & URB_ZERO_PACKET) != 0;
    const std::size_t size = out.size();
    start(urb, request, std::move(out), size);
  }
}

}  // namespace mero::usb::usbip
