#include "mero_usb/usbip/usbip_device_session.h"

#include <algorithm>

#include "logging/logger.h"

namespace mero::usb::usbip {
namespace {

// transfer_flags bits: an IN that ends short is an error; a bulk OUT ends with a zero-length packet.
constexpr uint32_t URB_SHORT_NOT_OK = 0x0001;
constexpr uint32_t URB_ZERO_PACKET = 0x0040;

constexpr uint8_t REQUEST_CLEAR_FEATURE = 1;
constexpr uint8_t REQUEST_SET_FEATURE = 3;
constexpr uint8_t REQUEST_SET_CONFIGURATION = 9;
constexpr uint8_t REQUEST_SET_INTERFACE = 11;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;
constexpr uint16_t FEATURE_PORT_RESET = 4;
// A hub class request to the "other" recipient (the port the device hangs on).
constexpr uint8_t REQUEST_TYPE_PORT = 0x23;

}  // namespace

int32_t urb_status(const std::optional<UsbError>& error) {
  if (!error) return STATUS_OK;
  switch (error->kind) {
    case UsbErrorKind::Timeout: return STATUS_TIMED_OUT;
    case UsbErrorKind::Cancelled: return STATUS_CANCELLED;
    case UsbErrorKind::Stall: return STATUS_STALL;
    case UsbErrorKind::NoDevice: return STATUS_SHUTDOWN;
    case UsbErrorKind::Overflow: return STATUS_OVERFLOW;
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
  const auto there = device_->probe();
  std::lock_guard lock(lock_);
  if (!there) note_gone(there.error());
}

std::size_t UsbipDeviceSession::in_flight() const {
  std::lock_guard lock(lock_);
  return urbs_.size();
}

bool UsbipDeviceSession::wait_for_backlog_room(std::size_t out_bytes, std::chrono::milliseconds wait) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, wait, [&] {
    return backlog_.empty() ||
           (backlog_.size() < limits_.max_backlog && backlog_bytes_ + out_bytes <= limits_.max_backlog_bytes);
  });
}

bool UsbipDeviceSession::room_for(const Urb& urb) const {
  return started_ == 0 ||
         (started_ < limits_.max_in_flight && started_bytes_ + urb.memory() <= limits_.max_in_flight_bytes);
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
    const auto it = std::find_if(urbs_.begin(), urbs_.end(),
                                 [&](const auto& e) { return e.second.seqnum == victim && !e.second.unlinked_by; });
    if (it == urbs_.end()) {
      // Already answered, or unknown: nothing to cancel.
      replies_.send(ret_unlink(urb.seqnum, STATUS_OK));
      return;
    }
    Urb& entry = it->second;
    if (!entry.started) {
      // Never reached the device: dropped, and only the unlink is answered.
      backlog_.erase(std::find(backlog_.begin(), backlog_.end(), it->first));
      backlog_bytes_ -= entry.buffer.size();
      replies_.give_back(std::move(entry.buffer));
      urbs_.erase(it);
      replies_.send(ret_unlink(urb.seqnum, STATUS_CANCELLED));
      changed_.notify_all();
      return;
    }
    entry.unlinked_by = urb.seqnum;
    transfer = entry.transfer;  // none yet: the thread starting it cancels it once started
  }
  if (transfer) transfer->cancel();  // its completion answers the unlink
}

void UsbipDeviceSession::flush(const std::function<bool(const Urb&)>& which, int32_t status) {
  Cancels cancels;
  {
    std::lock_guard lock(lock_);
    // Waiting URBs go first, so that no completion starts one of them meanwhile.
    for (auto it = backlog_.begin(); it != backlog_.end();) {
      Urb& entry = urbs_.at(*it);
      if (!which(entry)) {
        ++it;
        continue;
      }
      answer(entry.seqnum, status, 0);
      backlog_bytes_ -= entry.buffer.size();
      urbs_.erase(*it);
      it = backlog_.erase(it);
    }
    for (auto& [id, entry] : urbs_) {
      if (!entry.started || !which(entry)) continue;
      entry.flushed = status;
      if (entry.transfer) cancels.push_back(entry.transfer);
    }
    changed_.notify_all();
  }
  for (const auto& t : cancels) t->cancel();
  std::unique_lock lock(lock_);
  const auto done = [&] {
    return std::none_of(urbs_.begin(), urbs_.end(), [&](const auto& e) { return e.second.started && which(e.second); });
  };
  while (!changed_.wait_for(lock, std::chrono::seconds(5), done)) {
    MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host still waiting for {} cancelled transfers", started_);
  }
}

void UsbipDeviceSession::cancel_all() {
  flush([](const Urb&) { return true; }, STATUS_SHUTDOWN);
}

void UsbipDeviceSession::submit(const UrbHeader& urb, std::vector<uint8_t> out) {
  if ((urb.ep & 0x0F) == 0) {
    control(urb, std::move(out));
  } else {
    bulk_or_interrupt(urb, std::move(out));
  }
}

void UsbipDeviceSession::enqueue(Urb urb) {
  std::unique_lock lock(lock_);
  const uint64_t id = next_id_++;
  backlog_bytes_ += urb.buffer.size();
  urbs_.emplace(id, std::move(urb));
  backlog_.push_back(id);
  drain(lock);
}

void UsbipDeviceSession::drain(std::unique_lock<std::mutex>& lock) {
  if (draining_) return;  // the thread already at it starts this one too
  draining_ = true;
  while (!backlog_.empty()) {
    const uint64_t id = backlog_.front();
    Urb& entry = urbs_.at(id);
    if (!room_for(entry)) break;
    backlog_.pop_front();
    backlog_bytes_ -= entry.buffer.size();
    entry.started = true;
    ++started_;
    started_bytes_ += entry.memory();
    // The transfer works on the entry's own buffer, which stays where it is until completion.
    if (entry.is_in) {
      if (entry.buffer.empty()) entry.buffer = replies_.buffer(URB_HEADER_SIZE + entry.length);
      entry.request.data = std::span<uint8_t>(entry.buffer).subspan(URB_HEADER_SIZE, entry.length);
    } else {
      entry.request.data = std::span<uint8_t>(entry.buffer).first(entry.length);
    }
    const UsbAsyncRequest request = entry.request;
    // Submitted without the lock: a transfer may complete before submit returns.
    lock.unlock();
    auto transfer = device_->submit(request, [this, id](const UsbTransferResult& result) { completed(id, result); });
    lock.lock();
    const auto it = urbs_.find(id);
    if (it == urbs_.end()) continue;  // completed already
    Urb& placed = it->second;
    if (transfer) {
      placed.transfer = std::move(transfer).value();
      if (placed.unlinked_by || placed.flushed) {
        // Unlinked or flushed while it was being started.
        auto t = placed.transfer;
        lock.unlock();
        t->cancel();
        lock.lock();
      }
      continue;
    }
    --started_;
    started_bytes_ -= placed.memory();
    placed.started = false;
    if (transfer.error().kind == UsbErrorKind::NoMemory && !placed.unlinked_by && !placed.flushed &&
        (started_ > 0 || !placed.retried)) {
      // The system's transfer memory is taken by the URBs in flight: the next completion
      // starts this one again (or, when they all completed meanwhile, this loop at once).
      placed.retried = started_ == 0;
      backlog_.push_front(id);
      backlog_bytes_ += placed.buffer.size();
      if (started_ > 0) break;
      continue;
    }
    note_gone(transfer.error());
    if (placed.unlinked_by) {
      replies_.send(ret_unlink(*placed.unlinked_by, STATUS_CANCELLED));
    } else {
      answer(placed.seqnum, placed.flushed.value_or(urb_status(transfer.error())), 0);
    }
    urbs_.erase(it);
  }
  draining_ = false;
  changed_.notify_all();
}

void UsbipDeviceSession::completed(uint64_t id, const UsbTransferResult& result) {
  std::unique_lock lock(lock_);
  const auto it = urbs_.find(id);
  if (it == urbs_.end()) return;
  Urb entry = std::move(it->second);
  urbs_.erase(it);
  --started_;
  started_bytes_ -= entry.memory();
  note_gone(result.error);

  const std::size_t capacity = entry.is_in ? entry.buffer.size() - URB_HEADER_SIZE : entry.length;
  const auto actual = static_cast<uint32_t>(std::min(result.actual_length, capacity));
  int32_t status = urb_status(result.error);
  if (result.ok() && entry.is_in && entry.short_not_ok && actual < entry.length) status = STATUS_REMOTE_IO;
  if (!result.ok() && entry.flushed) status = *entry.flushed;
  // An unlinked URB that moved nothing is answered by the unlink alone; one that completed (or
  // moved data) before the cancel took effect keeps its data: RET_SUBMIT, then RET_UNLINK 0.
  const bool answered_by_unlink = entry.unlinked_by && !result.ok() && actual == 0;
  if (answered_by_unlink) {
    replies_.send(ret_unlink(*entry.unlinked_by, STATUS_CANCELLED));
    replies_.give_back(std::move(entry.buffer));
  } else if (entry.is_in) {
    entry.buffer.resize(URB_HEADER_SIZE + actual);
    write_ret_submit(entry.buffer, entry.seqnum, status, actual);
    replies_.send(std::move(entry.buffer));
  } else {
    answer(entry.seqnum, status, actual);
    replies_.give_back(std::move(entry.buffer));
  }
  if (entry.unlinked_by && !answered_by_unlink) replies_.send(ret_unlink(*entry.unlinked_by, STATUS_OK));
  drain(lock);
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

std::optional<UsbEndpointType> UsbipDeviceSession::endpoint_type(uint8_t address) {
  if ((address & 0x0F) == 0) return UsbEndpointType::Control;
  if (const auto open = endpoints_.find(address); open != endpoints_.end()) return open->second.first;
  const auto config = active_configuration();
  uint8_t number = 0;
  const UsbEndpointDescriptor* found = config ? find_endpoint(*config, address, number) : nullptr;
  if (found == nullptr) return std::nullopt;
  return found->type;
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
    return claimed.error().kind == UsbErrorKind::NoDevice ? STATUS_SHUTDOWN : STATUS_BUSY;
  }
  interfaces_[number] = true;
  return STATUS_OK;
}

int32_t UsbipDeviceSession::control_interface(const SetupPacket& setup, uint8_t& number) {
  number = 0;
  if ((setup.request_type & 0x1F) == 1) {
    number = static_cast<uint8_t>(setup.index & 0xFF);
    return get_or_claim(number);
  }
  if (!interfaces_.empty()) {
    number = interfaces_.begin()->first;
    return STATUS_OK;
  }
  // Any interface serves a request to the device: the first one that can be had (a composite
  // device may leave WinUSB only on a later one).
  const auto config = active_configuration();
  if (config && !config->settings.empty()) {
    number = config->settings.front().interface_number;
    for (const auto& setting : config->settings) {
      if (setting.alternate_setting != 0 || !device_->claim_interface(setting.interface_number)) continue;
      number = setting.interface_number;
      interfaces_[number] = true;
      return STATUS_OK;
    }
  }
  return get_or_claim(number);  // none could: tried once more, logged and answered as a failed claim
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
    // The interface's endpoints are reset by the change: their URBs end first, as the endpoints
    // of a local host controller end them, and not as a device that has gone.
    flush([&](const Urb& u) { return u.interface_number == number; }, STATUS_SHUTDOWN);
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
  } else if (setup.request_type == REQUEST_TYPE_PORT && setup.request == REQUEST_SET_FEATURE &&
             setup.value == FEATURE_PORT_RESET) {
    // The port the device hangs on is this side's: the device is reset here, and keeps the
    // interfaces the session had claimed.
    cancel_all();
    endpoints_.clear();
    alternate_.clear();
    done = device_->reset();
    if (done) {
      for (auto it = interfaces_.begin(); it != interfaces_.end();) {
        it = device_->claim_interface(it->first) ? std::next(it) : interfaces_.erase(it);
      }
    }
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

  uint8_t number = 0;
  if (const int32_t claimed = control_interface(setup, number); claimed != STATUS_OK) return refuse(urb, claimed);

  // The setup packet goes to the device as the peer sent it; the data stage is as long as both
  // wLength and the URB's buffer allow.
  Urb entry;
  entry.seqnum = urb.seqnum;
  entry.is_in = urb.is_in();
  entry.short_not_ok = (urb.transfer_flags & URB_SHORT_NOT_OK) != 0;
  entry.request.type = UsbEndpointType::Control;
  entry.request.interface_number = number;
  entry.request.setup = UsbControlSetup{setup.request_type, setup.request, setup.value, setup.index};
  entry.request.timeout = limits_.control_timeout;
  entry.length = std::min<std::size_t>(setup.length, urb.is_in() ? urb.transfer_buffer_length : out.size());
  if (!entry.is_in) entry.buffer = std::move(out);
  enqueue(std::move(entry));
}

void UsbipDeviceSession::bulk_or_interrupt(const UrbHeader& urb, std::vector<uint8_t> out) {
  const auto address = static_cast<uint8_t>((urb.is_in() ? 0x80 : 0x00) | (urb.ep & 0x0F));
  auto open = endpoints_.find(address);
  if (open == endpoints_.end()) {
    const auto config = active_configuration();
    if (!config) return refuse(urb, device_gone() ? STATUS_SHUTDOWN : STATUS_IO);
    uint8_t number = 0;
    const UsbEndpointDescriptor* found = find_endpoint(*config, address, number);
    // Refused before anything is claimed: a claim would take the interface from its local driver.
    if (found == nullptr || (found->type != UsbEndpointType::Bulk && found->type != UsbEndpointType::Interrupt)) {
      return refuse(urb, STATUS_INVALID);
    }
    if (const int32_t claimed = get_or_claim(number); claimed != STATUS_OK) return refuse(urb, claimed);
    open = endpoints_.emplace(address, std::make_pair(found->type, number)).first;
  }
  Urb entry;
  entry.seqnum = urb.seqnum;
  entry.is_in = urb.is_in();
  entry.short_not_ok = (urb.transfer_flags & URB_SHORT_NOT_OK) != 0;
  entry.interface_number = open->second.second;
  entry.request.type = open->second.first;
  entry.request.endpoint = address;
  if (entry.is_in) {
    entry.length = urb.transfer_buffer_length;
  } else {
    entry.request.zero_packet = entry.request.type == UsbEndpointType::Bulk && (urb.transfer_flags & URB_ZERO_PACKET) != 0;
    entry.length = out.size();
    entry.buffer = std::move(out);
  }
  enqueue(std::move(entry));
}

}  // namespace mero::usb::usbip
