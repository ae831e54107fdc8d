#include "platform/fake_usb_access.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mero::usb {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Each helper builds one of the fixed errors the fake reports, so tests can match both kind and
// text.
UsbError no_device() { return UsbError{UsbErrorKind::NoDevice, "No such device (it may have been disconnected)"}; }
UsbError stall() { return UsbError{UsbErrorKind::Stall, "Pipe error"}; }
UsbError timed_out() { return UsbError{UsbErrorKind::Timeout, "Operation timed out"}; }
UsbError cancelled() { return UsbError{UsbErrorKind::Cancelled, "Transfer cancelled"}; }
UsbError not_claimed(uint8_t number) {
  return UsbError{UsbErrorKind::NotFound, "interface " + std::to_string(number) + " not claimed"};
}

// A polling step for clocks the fake cannot wait on (a test's clock moves when the test says).
constexpr std::chrono::milliseconds FOREIGN_CLOCK_POLL{2};

// Little-endian, low byte first: 0x1234 appends 0x34 then 0x12.
void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// UTF-8 text as a string descriptor (UTF-16LE; characters beyond the BMP become U+FFFD).
std::vector<uint8_t> string_descriptor(const std::string& text) {
  // Bytes 0 and 1 are bLength (filled in at the end) and descriptor type 3. The loop stops adding
  // characters once the descriptor reaches 254 bytes, so the length fits one byte. For example,
  // "Hi" gives {6, 3, 'H', 0, 'i', 0}.
  std::vector<uint8_t> out = {0, 3};
  for (std::size_t i = 0; i < text.size() && out.size() < 254;) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    // A lead byte whose continuation bytes would run past the end, a stray continuation byte, and
    // every four-byte sequence all yield U+FFFD. A four-byte lead skips four bytes. Continuation
    // bytes are masked but not checked.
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
    // The cast loses nothing: a three-byte sequence decodes to at most 0xFFFF.
    put_le16(out, static_cast<uint16_t>(cp));
    i += n;
  }
  out[0] = static_cast<uint8_t>(out.size());
  return out;
}

// Gives the transfer-type bits of an endpoint descriptor's bmAttributes. The trailing return,
// which is bulk, covers values outside the enumeration.
uint8_t attributes_of(UsbEndpointType type) {
  switch (type) {
    case UsbEndpointType::Control: return 0;
    case UsbEndpointType::Isochronous: return 1;
    case UsbEndpointType::Bulk: return 2;
    case UsbEndpointType::Interrupt: return 3;
  }
  return 2;
}

// Copies as much of bytes as data can hold and reports that count. An 18-byte descriptor read into
// an 8-byte buffer moves 8 and reports no error.
UsbTransferResult give(std::span<uint8_t> data, const std::vector<uint8_t>& bytes) {
  const std::size_t n = std::min(bytes.size(), data.size());
  if (n > 0) std::memcpy(data.data(), bytes.data(), n);
  return UsbTransferResult{n, std::nullopt};
}

}  // namespace

// Returned by submit. It holds the device only weakly, so an outstanding transfer handle does not
// keep the device alive, and cancel after the device is gone does nothing.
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

// mine_ holds the interfaces claimed through this handle; the device's claimed_ holds the claims
// of all its handles. The destructor drops this handle's claims and its share of the open count.
class FakeUsbHandle final : public UsbDeviceHandle {
 public:
  explicit FakeUsbHandle(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}
  ~FakeUsbHandle() override {
    std::lock_guard lock(device_->lock_);
    for (const uint8_t n : mine_) device_->claimed_.erase(n);
    --device_->open_handles_;
  }

  // Read straight from the spec: no lock, and no disconnect check as in the other calls.
  UsbResult<std::vector<UsbConfiguration>> configurations() override { return device_->spec_.configurations; }

  UsbResult<uint8_t> active_configuration() override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    // A configuration value of 0 means the device is unconfigured, which is reported as a generic
    // error.
    if (device_->configuration_ == 0) return fail(UsbError{UsbErrorKind::Other, "Other error"});
    return device_->configuration_;
  }

  UsbResult<void> claim_interface(uint8_t number) override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    // An unclaimable interface fails before the failure counter below is touched, so it uses up
    // none of the scripted failures.
    if (device_->spec_.unclaimable.count(number) != 0) return fail(UsbError{UsbErrorKind::Busy, "Resource busy"});
    // A negative count is loaded from spec_.claim_failures on the first claim that gets here. With
    // claim_failures = 2, the first two such claims fail Busy and the third succeeds.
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
    // Only interfaces claimed through this handle are released. Releasing also drops the
    // interface's alternate entry, and place_of reads a missing entry as setting 0.
    if (mine_.erase(number) != 0) {
      device_->claimed_.erase(number);
      device_->alternate_.erase(number);
    }
  }

  UsbResult<void> set_configuration(uint8_t value) override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    // Changing the configuration is refused while this handle holds any claim. Value 0
    // (unconfigure) needs no matching configuration.
    if (!mine_.empty()) return fail(UsbError{UsbErrorKind::Busy, "Resource busy"});
    const auto& configs = device_->spec_.configurations;
    if (value != 0 && std::none_of(configs.begin(), configs.end(), [&](const auto& c) { return c.value == value; })) {
      return fail(UsbError{UsbErrorKind::NotFound, "Entity not found"});
    }
    device_->configuration_ = value;
    device_->alternate_.clear();
    return {};
  }

  UsbResult<void> set_alternate_setting(uint8_t number, uint8_t alternate) override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    if (mine_.count(number) == 0) return fail(not_claimed(number));
    // The pair is accepted only if the active configuration has a setting with exactly this
    // interface number and alternate.
    bool found = false;
    for (const auto& c : device_->spec_.configurations) {
      if (c.value != device_->configuration_) continue;
      for (const auto& s : c.settings) found = found || (s.interface_number == number && s.alternate_setting == alternate);
    }
    if (!found) return fail(UsbError{UsbErrorKind::NotFound, "Entity not found"});
    device_->alternate_[number] = alternate;
    return {};
  }

  UsbResult<void> clear_halt(uint8_t endpoint) override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    // The endpoint must belong to an interface of the active configuration and current alternate,
    // and that interface must be claimed by this handle. For an unknown endpoint the message names
    // interface 0.
    const auto number = device_->interface_of(endpoint);
    if (!number || mine_.count(*number) == 0) return fail(not_claimed(number.value_or(0)));
    device_->cleared_halts_.push_back(endpoint);
    // The address is logged for tests. Only a Stall fault is cleared; a Hang fault stays in place.
    if (device_->fault_of(endpoint).kind == FakeFault::Stall) device_->faults_.erase(endpoint);
    return {};
  }

  UsbResult<void> reset() override {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    // A reset counts itself and clears alternates and every endpoint fault. It keeps the
    // configuration and all claims.
    ++device_->resets_;
    device_->alternate_.clear();
    device_->faults_.clear();
    return {};
  }

  // The checks run in an inner scope because FakeUsbDevice::submit takes the same lock itself.
  UsbResult<std::shared_ptr<UsbAsyncTransfer>> submit(const UsbAsyncRequest& request, UsbCompletion done) override {
    {
      std::lock_guard lock(device_->lock_);
      if (device_->disconnected_) return fail(no_device());
      if (request.type == UsbEndpointType::Control) {
        if (mine_.count(request.interface_number) == 0) return fail(not_claimed(request.interface_number));
        // A control transfer's length is limited to 0xFFFF because the setup packet's wLength
        // field is 16 bits.
        if (request.data.size() > 0xFFFF) return fail(UsbError{UsbErrorKind::InvalidParam, "control transfer too long"});
      } else {
        const auto number = device_->interface_of(request.endpoint);
        if (!number || mine_.count(*number) == 0) return fail(not_claimed(number.value_or(0)));
        // Budget check: the sizes of all pending non-control transfers on the device (from every
        // handle) plus this one. With a 1000-byte budget and 600 bytes pending, a 500-byte request
        // fails NoMemory.
        if (const auto& memory = device_->spec_.transfer_memory) {
          std::size_t held = request.data.size();
          for (const auto& p : device_->pending_) held += p.request.type == UsbEndpointType::Control ? 0 : p.request.data.size();
          if (held > *memory) return fail(UsbError{UsbErrorKind::NoMemory, "Insufficient memory"});
        }
      }
    }
    return device_->submit(request, std::move(done));
  }

  UsbTransferResult control_transfer(uint8_t interface_number, const UsbControlSetup& setup, std::span<uint8_t> data,
                                     std::optional<std::chrono::milliseconds> timeout) override {
    {
      std::unique_lock lock(device_->lock_);
      if (device_->disconnected_) return {0, no_device()};
      if (mine_.count(interface_number) == 0) return {0, not_claimed(interface_number)};
      if (data.size() > 0xFFFF) return {0, UsbError{UsbErrorKind::InvalidParam, "control transfer too long"}};
      device_->control_log_.push_back(FakeControlRecord{interface_number, setup, data.size()});
      // Endpoint 0 stands for the control pipe in the fault table.
      const auto fault = device_->fault_of(0);
      if (fault.kind == FakeFault::Stall) return {0, stall()};
      if (fault.kind == FakeFault::Hang) {
        // A hung control transfer blocks until the Hang fault is replaced or the device
        // disconnects. With a time-out it gives up with Timeout; without one it waits with no
        // limit.
        const auto released = [&] { return device_->disconnected_ || device_->fault_of(0).kind != FakeFault::Hang; };
        if (timeout) {
          if (!device_->changed_.wait_for(lock, *timeout, released)) return {0, timed_out()};
        } else {
          device_->changed_.wait(lock, released);
        }
        if (device_->disconnected_) return {0, no_device()};
      }
    }
    // Run after the lock is released: control feeds call queue_in and handlers may feed endpoints,
    // and both take the lock.
    return device_->run_control(setup, data);
  }

  UsbTransferResult transfer(uint8_t endpoint, UsbEndpointType, std::span<uint8_t> data,
                             std::chrono::milliseconds timeout) override {
    std::unique_lock lock(device_->lock_);
    if (device_->disconnected_) return {0, no_device()};
    if (const auto number = device_->interface_of(endpoint); !number || mine_.count(*number) == 0) {
      return {0, not_claimed(number.value_or(0))};
    }
    const auto fault = device_->fault_of(endpoint);
    // Under a fault, only after_bytes move before the stall or hang takes effect; the result is
    // clipped to the buffer size.
    const std::size_t limit = fault.kind == FakeFault::None ? data.size() : std::min(fault.after_bytes, data.size());
    std::size_t moved = 0;
    // Bit 7 clear means an OUT endpoint. A loopback write can complete pending IN transfers, which
    // deliver hands out before taking the lock again.
    if ((endpoint & 0x80) == 0) {
      FakeUsbDevice::Finished finished;
      moved = device_->write_out(endpoint, data, limit, false, finished).actual_length;
      device_->deliver(lock, finished);
    } else {
      // IN: wait until data is queued, the device disconnects or the deadline passes. With a fault
      // the loop is skipped and whatever is queued is taken, up to the limit.
      Clock& clock = device_->clock();
      const TimePoint deadline = clock.now() + timeout;
      auto& queue = device_->in_queues_[endpoint];
      while (fault.kind == FakeFault::None && queue.empty() && !device_->disconnected_) {
        // Only async transfers count as asking in service(), so a sync read arms the due time of
        // the script's next answer itself.
        if (const auto script = device_->spec_.in_scripts.find(endpoint); script != device_->spec_.in_scripts.end()) {
          auto& state = device_->scripts_[endpoint];  // this read asks the endpoint
          if (!state.due && state.next < script->second.answers.size()) {
            state.due = clock.now() + script->second.answers[state.next].after;
          }
        }
        FakeUsbDevice::Finished finished;
        // A due answer goes first to any async transfer already waiting on this endpoint, so the
        // queue can still be empty afterwards.
        device_->service(finished);  // a scripted answer may be due
        device_->deliver(lock, finished);
        if (!queue.empty()) break;
        const TimePoint now = clock.now();
        if (now >= deadline) return {0, timed_out()};
        // One millisecond is added because duration_cast truncates. With 2.7 ms left the wait is 2
        // + 1 = 3 ms, so the wake does not come just before the deadline.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        if (const auto& due = device_->scripts_[endpoint].due) {
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*due - now) + std::chrono::milliseconds(1));
        }
        // With a foreign clock set, real-time waits do not follow it, so the loop polls every 2 ms
        // and checks the clock again.
        if (device_->spec_.clock != nullptr) wait = std::min(wait, FOREIGN_CLOCK_POLL);
        // No predicate here: any wake, including a spurious one, goes back to the loop condition.
        device_->changed_.wait_for(lock, wait);
      }
      if (device_->disconnected_) return {0, no_device()};
      moved = device_->take_in(endpoint, data, limit);
    }
    // A stall reports the bytes moved before it. A hang holds the caller for the whole time-out
    // (or until disconnect), then reports Timeout with the bytes moved.
    if (fault.kind == FakeFault::Stall) return {moved, stall()};
    if (fault.kind == FakeFault::Hang) {
      device_->changed_.wait_for(lock, timeout, [&] { return device_->disconnected_; });
      return {moved, device_->disconnected_ ? no_device() : timed_out()};
    }
    return {moved, std::nullopt};
  }

 private:
  // Shared ownership keeps the device alive for as long as any handle is open; the destructor
  // needs it.
  std::shared_ptr<FakeUsbDevice> device_;
  std::set<uint8_t> mine_;
};

FakeUsbDevice::FakeUsbDevice(FakeUsbDeviceSpec spec) : spec_(std::move(spec)) {
  // The device starts in the configuration the spec names as active.
  configuration_ = spec_.active_configuration;
}

FakeUsbDevice::~FakeUsbDevice() {
  {
    std::lock_guard lock(lock_);
    // The completion loop checks quit_ only once its outbox is empty, so completions already
    // handed out still run before the thread ends.
    quit_ = true;
    changed_.notify_all();
  }
  // A completion thread exists only if a submit started one, and never in inline mode.
  if (!completer_.joinable()) return;
  if (completer_.get_id() == std::this_thread::get_id()) {
    completer_.detach();  // the last holder let go inside a completion; the loop ends by itself
  } else {
    completer_.join();
  }
}

// An endpoint with no entry gets a default-constructed Fault.
FakeUsbDevice::Fault FakeUsbDevice::fault_of(uint8_t endpoint) const {
  const auto it = faults_.find(endpoint);
  return it == faults_.end() ? Fault{} : it->second;
}

// Only the active configuration is searched, and only each interface's current alternate (0 when
// unset). The first match is returned; both pointers are null when nothing matches. The pointers
// point into spec_.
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

// With no fault, one call takes at most one queued chunk, because a chunk is one transfer and a
// short packet ends it. Under a fault, chunks are joined up to the limit. For example, with a
// queue of {5 bytes, 3 bytes} and a limit of 8, the no-fault case moves 5 and the fault case moves
// 8.
std::size_t FakeUsbDevice::take_in(uint8_t endpoint, std::span<uint8_t> data, std::size_t limit) {
  auto& queue = in_queues_[endpoint];
  const bool short_packet_ends = fault_of(endpoint).kind == FakeFault::None;
  std::size_t moved = 0;
  while (moved < limit && !queue.empty()) {
    auto& chunk = queue.front();
    const std::size_t n = std::min(chunk.size(), limit - moved);
    std::memcpy(data.data() + moved, chunk.data(), n);
    moved += n;
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) queue.pop_front();
    if (short_packet_ends) break;  // one chunk is one transfer
  }
  // A zero-length chunk right behind the one just taken is dropped as well, so a trailing
  // zero-length packet ends this transfer rather than the next read.
  if (short_packet_ends && !queue.empty() && queue.front().empty()) queue.pop_front();
  return moved;
}

// The chunk is queued first. Then, unless the endpoint is faulted, waiting async IN transfers on
// this endpoint take chunks in submit order, one chunk each. Transfers with ready set (hung ones)
// are passed over. wake_ makes sync readers look again.
void FakeUsbDevice::feed_in(uint8_t endpoint, std::vector<uint8_t> bytes, Finished& finished) {
  auto& queue = in_queues_[endpoint];
  queue.push_back(std::move(bytes));
  if (fault_of(endpoint).kind == FakeFault::None) {
    for (auto it = pending_.begin(); it != pending_.end() && !queue.empty();) {
      if (it->request.type != UsbEndpointType::Control && it->request.endpoint == endpoint && !it->ready) {
        const std::size_t n = take_in(endpoint, it->request.data, it->request.data.size());
        finished.emplace_back(std::move(it->done), UsbTransferResult{n, std::nullopt});
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  wake_ = true;
}

void FakeUsbDevice::feed_in_copy(uint8_t endpoint, std::span<const uint8_t> bytes, Finished& finished) {
  // The first transfer waiting on the endpoint takes a chunk that fits it straight from the
  // caller's bytes, as a device fills the host's buffer, with no copy queued in between.
  if (fault_of(endpoint).kind == FakeFault::None && in_queues_[endpoint].empty()) {
    const auto waiting = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.request.type != UsbEndpointType::Control && p.request.endpoint == endpoint && !p.ready;
    });
    // With no waiting transfer, or bytes larger than its buffer, the data goes through the queue
    // and is split as take_in splits it.
    if (waiting != pending_.end() && bytes.size() <= waiting->request.data.size()) {
      if (!bytes.empty()) std::memcpy(waiting->request.data.data(), bytes.data(), bytes.size());
      finished.emplace_back(std::move(waiting->done), UsbTransferResult{bytes.size(), std::nullopt});
      pending_.erase(waiting);
      wake_ = true;
      return;
    }
  }
  feed_in(endpoint, std::vector<uint8_t>(bytes.begin(), bytes.end()), finished);
}

// moved is min(limit, size); the data is kept only when keep_out_data is set. A zero-length packet
// is counted when the whole buffer went out and its size is a multiple of the max packet size (64
// when unknown). For example, 1024 bytes on a 512-byte endpoint counts one, and so does an empty
// write. Loopback feeds the moved bytes to the paired IN endpoint.
UsbTransferResult FakeUsbDevice::write_out(uint8_t endpoint, std::span<const uint8_t> data, std::size_t limit,
                                           bool zero_packet, Finished& finished) {
  const std::size_t moved = std::min(limit, data.size());
  if (spec_.keep_out_data) {
    auto& out = out_data_[endpoint];
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  out_bytes_[endpoint] += moved;
  if (zero_packet && moved == data.size()) {
    const auto* e = endpoint_of(endpoint);
    const std::size_t packet = e != nullptr && e->max_packet_size > 0 ? e->max_packet_size : 64;
    if (data.size() % packet == 0) ++zero_packets_[endpoint];
  }
  if (const auto loop = spec_.loopback.find(endpoint); loop != spec_.loopback.end() && moved > 0) {
    feed_in(loop->second, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved)), finished);
  }
  wake_ = true;
  return {moved, std::nullopt};
}

// GET_STATUS (request 0, device-to-host, recipient device, interface or endpoint) is answered with
// two zero bytes. GET_DESCRIPTOR (0x80, request 6) covers device, configuration and string
// descriptors. Any other request returns nothing, so run_control tries its feeds and handler next.
// Other descriptor types stall.
std::optional<UsbTransferResult> FakeUsbDevice::standard_control(const UsbControlSetup& s,
                                                                 std::span<uint8_t> data) const {
  const auto& f = spec_.facts;
  if ((s.request_type & 0x7F) <= 2 && (s.request_type & 0x80) != 0 && s.request == 0) return give(data, {0, 0});
  if (s.request_type != 0x80 || s.request != 6) return std::nullopt;
  const uint8_t kind = static_cast<uint8_t>(s.value >> 8);
  const uint8_t index = static_cast<uint8_t>(s.value);
  if (kind == 1) {
    // An 18-byte device descriptor with bcdUSB 2.00 and a 64-byte control packet. String indices 1
    // to 3 are set only for names the facts hold, and the configuration count is at least 1 even
    // when the spec lists none.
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
    // The index is the configuration's position in the spec, not its bConfigurationValue.
    if (index >= spec_.configurations.size()) return UsbTransferResult{0, stall()};
    const auto& c = spec_.configurations[index];
    std::set<uint8_t> interfaces;
    for (const auto& setting : c.settings) interfaces.insert(setting.interface_number);
    // bNumInterfaces counts distinct interface numbers, since alternates share one. Attributes
    // 0x80 means bus-powered, and 50 in units of 2 mA is 100 mA. Bytes 2 and 3 (total length) are
    // filled in once everything is appended.
    std::vector<uint8_t> d = {9, 2, 0, 0, static_cast<uint8_t>(interfaces.size()), c.value, 0, 0x80, 50};
    for (const auto& setting : c.settings) {
      d.insert(d.end(), {9, 4, setting.interface_number, setting.alternate_setting,
                         static_cast<uint8_t>(setting.endpoints.size()), setting.class_code, setting.subclass_code,
                         setting.protocol_code, 0});
      // Extra descriptors for an interface follow only its alternate 0 interface descriptor.
      if (const auto extra = spec_.extra_descriptors.find(setting.interface_number);
          extra != spec_.extra_descriptors.end() && setting.alternate_setting == 0) {
        d.insert(d.end(), extra->second.begin(), extra->second.end());
      }
      for (const auto& e : setting.endpoints) {
        d.insert(d.end(), {7, 5, e.address, attributes_of(e.type)});
        put_le16(d, e.max_packet_size);
        // bInterval is 10 for interrupt endpoints and 0 for all others.
        d.push_back(e.type == UsbEndpointType::Interrupt ? 10 : 0);
      }
    }
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return give(data, d);
  }
  if (kind == 3) {
    // Index 0 is the language list, holding only 0x0409 (US English).
    if (index == 0) return give(data, {4, 3, 0x09, 0x04});
    // Only indices 1 to 3 map to names; any other index, or a name the facts lack, stalls.
    const std::optional<std::string>* text = index == 1 ? &f.manufacturer : index == 2 ? &f.product
                                             : index == 3 ? &f.serial_number : nullptr;
    if (text == nullptr || !*text) return UsbTransferResult{0, stall()};
    return give(data, string_descriptor(**text));
  }
  return UsbTransferResult{0, stall()};
}

// Every host-to-device request matching a feed queues its data stage on the feed's endpoint,
// through queue_in, which takes the lock; callers must therefore not hold it. With no handler, the
// first match succeeds; otherwise the handler answers after the feeds. With no match and no
// handler, the request stalls.
UsbTransferResult FakeUsbDevice::run_control(const UsbControlSetup& setup, std::span<uint8_t> data) {
  if (auto standard = standard_control(setup, data)) return *standard;
  for (const auto& feed : spec_.control_feeds) {
    if (feed.request_type != setup.request_type || feed.request != setup.request || (setup.request_type & 0x80) != 0) {
      continue;
    }
    queue_in(feed.endpoint, std::vector<uint8_t>(data.begin(), data.end()));
    if (!spec_.on_control) return {data.size(), std::nullopt};
  }
  if (!spec_.on_control) return {0, stall()};
  return spec_.on_control(setup, data);
}

// Called under the lock for a new IN transfer. A stall finishes it at once with up to after_bytes.
// A hang moves up to after_bytes and parks it. Queued data finishes it with one chunk. Otherwise
// it stays pending, ready unset, for feed_in or a script to answer.
void FakeUsbDevice::try_start_in(Pending& p, Finished& finished, bool& completed) {
  const auto fault = fault_of(p.request.endpoint);
  if (fault.kind == FakeFault::Stall) {
    const std::size_t n = take_in(p.request.endpoint, p.request.data, std::min(fault.after_bytes, p.request.data.size()));
    finished.emplace_back(std::move(p.done), UsbTransferResult{n, stall()});
    completed = true;
  } else if (fault.kind == FakeFault::Hang) {
    p.moved = take_in(p.request.endpoint, p.request.data, std::min(fault.after_bytes, p.request.data.size()));
    p.ready = TimePoint::max();  // never fed: only its time-out or a cancel ends it
  } else if (!in_queues_[p.request.endpoint].empty()) {
    const std::size_t n = take_in(p.request.endpoint, p.request.data, p.request.data.size());
    finished.emplace_back(std::move(p.done), UsbTransferResult{n, std::nullopt});
    completed = true;
  }
}

UsbResult<std::shared_ptr<UsbAsyncTransfer>> FakeUsbDevice::submit(const UsbAsyncRequest& request, UsbCompletion done) {
  std::unique_lock lock(lock_);
  if (disconnected_) return fail(no_device());
  // The completion thread starts with the first submit and is never started in inline mode.
  if (!spec_.inline_completions && !completer_.joinable()) completer_ = std::thread([this] { completion_loop(); });
  const TimePoint now = clock().now();
  Pending p;
  p.id = next_id_++;
  p.request = request;
  p.done = std::move(done);
  // With no time-out the transfer has no deadline and waits until it is fed, cancelled or the
  // device disconnects.
  if (request.timeout) p.deadline = now + *request.timeout;
  // weak_from_this needs the device to be owned by a shared_ptr, as FakeUsbAccess::add arranges.
  auto transfer = std::make_shared<FakeAsyncTransfer>(weak_from_this(), p.id);
  Finished finished;
  bool completed = false;

  if (request.type == UsbEndpointType::Control) {
    control_log_.push_back(FakeControlRecord{request.interface_number, request.setup, request.data.size()});
    const auto fault = fault_of(0);
    if (fault.kind == FakeFault::Stall) {
      finished.emplace_back(std::move(p.done), UsbTransferResult{0, stall()});
      completed = true;
    } else if (fault.kind == FakeFault::Hang) {
      // A hung control transfer is parked; its time-out, a cancel or a disconnect ends it.
      p.ready = TimePoint::max();
    } else {
      // Answered outside the lock: a handler may feed endpoints of this device.
      lock.unlock();
      const auto result = run_control(request.setup, request.data);
      lock.lock();
      finished.emplace_back(std::move(p.done), result);
      completed = true;
    }
  } else if ((request.endpoint & 0x80) == 0) {
    const auto fault = fault_of(request.endpoint);
    const auto delay = spec_.out_delays.find(request.endpoint);
    // A delay applies only to an unfaulted endpoint. The write then waits for service() to take it
    // once now + delay has passed.
    if (fault.kind == FakeFault::None && delay != spec_.out_delays.end() && delay->second.count() > 0) {
      p.ready = now + delay->second;
    } else {
      const std::size_t limit = fault.kind == FakeFault::None ? request.data.size()
                                                              : std::min(fault.after_bytes, request.data.size());
      auto written = write_out(request.endpoint, request.data, limit, request.zero_packet, finished);
      // The bytes written before the hang are already counted and kept; the transfer stays pending
      // and reports them when it ends.
      if (fault.kind == FakeFault::Hang) {
        p.moved = written.actual_length;
        p.ready = TimePoint::max();
      } else {
        if (fault.kind == FakeFault::Stall) written.error = stall();
        finished.emplace_back(std::move(p.done), written);
        completed = true;
      }
    }
  } else {
    try_start_in(p, finished, completed);
  }
  // The new transfer joins pending_ before service runs, so a scripted answer with zero silence
  // can answer it within this same call.
  if (!completed) pending_.push_back(std::move(p));
  service(finished);
  deliver_and_unlock(lock, finished);
  return std::shared_ptr<UsbAsyncTransfer>(std::move(transfer));
}

void FakeUsbDevice::cancel(uint64_t id) {
  // An id that is no longer pending (already finished or cancelled) finds nothing; waiters are
  // still woken if wake_ was set.
  std::unique_lock lock(lock_);
  Finished finished;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id != id) continue;
    finished.emplace_back(std::move(it->done), UsbTransferResult{it->moved, cancelled()});
    pending_.erase(it);
    break;
  }
  deliver_and_unlock(lock, finished);
}

// Callers hold the lock. Deadlines are checked before ready times, so a slow OUT whose deadline
// has also passed times out unwritten.
void FakeUsbDevice::service(Finished& finished) {
  const TimePoint now = clock().now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& p = *it;
    if (p.deadline && now >= *p.deadline) {
      finished.emplace_back(std::move(p.done), UsbTransferResult{p.moved, timed_out()});
      it = pending_.erase(it);
    } else if (p.ready && *p.ready != TimePoint::max() && now >= *p.ready) {  // a slow OUT is taken
      auto written = write_out(p.request.endpoint, p.request.data, p.request.data.size(), p.request.zero_packet, finished);
      finished.emplace_back(std::move(p.done), written);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Scripted answers: an endpoint that is asked (a transfer waits on it, nothing queued) answers
  // once its silence has passed.
  for (auto& [endpoint, script] : spec_.in_scripts) {
    auto& state = scripts_[endpoint];
    // No answer is given while earlier data on the endpoint is still unread, nor once a
    // non-repeating script is used up.
    if (script.answers.empty() || state.next >= script.answers.size() || !in_queues_[endpoint].empty()) continue;
    const bool asked = std::any_of(pending_.begin(), pending_.end(), [&, ep = endpoint](const Pending& p) {
      return p.request.type != UsbEndpointType::Control && p.request.endpoint == ep && !p.ready;
    });
    // Once armed, due stays set even if the asking transfer has gone, so the answer still arrives
    // on time.
    if (!asked && !state.due) continue;
    if (!state.due) state.due = now + script.answers[state.next].after;
    if (now < *state.due) continue;
    state.due.reset();
    const std::vector<uint8_t>& bytes = script.answers[state.next].bytes;
    // With repeat set, the index wraps to the first answer after the last one is given.
    if (++state.next == script.answers.size() && script.repeat) state.next = 0;
    feed_in_copy(endpoint, bytes, finished);
  }
}

// For callers that go on working under the lock after handing out completions.
void FakeUsbDevice::deliver(std::unique_lock<std::mutex>& lock, Finished& finished) {
  deliver_and_unlock(lock, finished);
  lock.lock();
}

void FakeUsbDevice::deliver_and_unlock(std::unique_lock<std::mutex>& lock, Finished& finished) {
  // Waiters are woken after the lock is let go: woken under it, a waiter (the completion thread
  // above all) would only sleep again on the lock.
  bool wake = std::exchange(wake_, false);
  Finished now;
  // In threaded mode completions go to the outbox, and their presence forces a wake so the
  // completion thread collects them. In inline mode the callbacks run on this thread once the lock
  // is released.
  if (!spec_.inline_completions) {
    wake = wake || !finished.empty();
    for (auto& f : finished) outbox_.push_back(std::move(f));
  } else {
    now.swap(finished);
  }
  finished.clear();
  lock.unlock();
  if (wake) changed_.notify_all();
  for (auto& [done, result] : now) done(result);
}

// Runs on the completion thread, holding the lock except while running callbacks. After each batch
// it wakes waiters so they see what the callbacks did.
void FakeUsbDevice::completion_loop() {
  std::unique_lock lock(lock_);
  while (true) {
    Finished finished;
    service(finished);
    if (std::exchange(wake_, false)) changed_.notify_all();  // for waiters on the device's data
    for (auto& f : finished) outbox_.push_back(std::move(f));
    if (!outbox_.empty()) {
      Finished batch;
      batch.swap(outbox_);
      lock.unlock();
      for (auto& [done, result] : batch) done(result);
      lock.lock();
      changed_.notify_all();
      continue;
    }
    if (quit_) return;
    // Sleep until the next time-out, slow OUT or scripted answer, or until something changes.
    std::optional<TimePoint> next;
    const auto consider = [&](const std::optional<TimePoint>& t) {
      if (t && *t != TimePoint::max() && (!next || *t < *next)) next = *t;
    };
    for (const auto& p : pending_) {
      consider(p.deadline);
      consider(p.ready);
    }
    for (const auto& [endpoint, state] : scripts_) consider(state.due);
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    // With the next event 4.3 ms away, the wait is 4 + 1 = 5 ms. A wait that is not positive means
    // the event is already due, so the loop goes straight round.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock().now()) + std::chrono::milliseconds(1);
    if (spec_.clock != nullptr) wait = std::min(wait, FOREIGN_CLOCK_POLL);
    if (wait.count() > 0) changed_.wait_for(lock, wait);
  }
}

// Lets a test drive time-outs, slow OUTs and scripted answers by hand, for example with a foreign
// clock or inline completions.
void FakeUsbDevice::tick() {
  std::unique_lock lock(lock_);
  Finished finished;
  service(finished);
  deliver_and_unlock(lock, finished);
}

UsbResult<std::unique_ptr<UsbDeviceHandle>> FakeUsbDevice::open() {
  // A scripted open error is returned before the disconnect check, and the open count stays
  // unchanged.
  if (spec_.open_error) return fail(*spec_.open_error);
  {
    std::lock_guard lock(lock_);
    if (disconnected_) return fail(no_device());
    ++open_handles_;
  }
  return std::unique_ptr<UsbDeviceHandle>(std::make_unique<FakeUsbHandle>(shared_from_this()));
}

// Public feed for tests. It takes the lock, so it must not be called while the lock is held.
void FakeUsbDevice::queue_in(uint8_t endpoint, std::vector<uint8_t> bytes) {
  std::unique_lock lock(lock_);
  Finished finished;
  feed_in(endpoint, std::move(bytes), finished);
  deliver_and_unlock(lock, finished);
}

// These accessors return copies taken under the lock; an endpoint never used reads as empty or
// zero.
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
  // Replaces any earlier fault on the endpoint. Transfers already pending keep the state they were
  // started with. The notify releases sync calls blocked on a Hang.
  faults_[endpoint] = Fault{fault, after_bytes};
  changed_.notify_all();
}

void FakeUsbDevice::disconnect() {
  std::unique_lock lock(lock_);
  // After this, every call that checks the flag fails NoDevice. Pending transfers end with the
  // bytes they had moved.
  disconnected_ = true;
  Finished finished;
  for (auto& p : pending_) finished.emplace_back(std::move(p.done), UsbTransferResult{p.moved, no_device()});
  pending_.clear();
  wake_ = true;
  deliver_and_unlock(lock, finished);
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

// Configuration 1: interface 0 alternate 0 is vendor class, with bulk OUT looped back to bulk IN;
// alternate 1 has a single bulk endpoint 0x83; interface 1 is HID class with an interrupt IN
// endpoint. The handler stores the data of a vendor store request and returns it on fetch.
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

  // The store sits in a shared_ptr captured by the handler, so every copy of the spec shares it.
  // It has its own mutex because handlers run outside the device lock.
  auto stored = std::make_shared<std::vector<uint8_t>>();
  auto stored_lock = std::make_shared<std::mutex>();
  spec.on_control = [stored, stored_lock](const UsbControlSetup& s, std::span<uint8_t> data) -> UsbTransferResult {
    // 0x41 is a vendor request to an interface, host-to-device; 0xC1 is the same request
    // device-to-host.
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

// The device is created as a shared_ptr so that open and submit can use shared_from_this and
// weak_from_this.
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

// This only takes the device off the list; open handles and the device itself live on.
void FakeUsbAccess::remove(const std::shared_ptr<FakeUsbDevice>& device) {
  std::lock_guard lock(lock_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

// nullopt clears the error, so listing succeeds again.
void FakeUsbAccess::fail_listing(std::optional<UsbError> error) {
  std::lock_guard lock(lock_);
  list_error_ = std::move(error);
}

std::vector<std::shared_ptr<FakeUsbDevice>> FakeUsbAccess::devices() const {
  std::lock_guard lock(lock_);
  return devices_;
}

// Stored only for transfer_memory_limit; the check in submit reads the device spec's
// transfer_memory instead.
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
  // While an error is set, no device is listed.
  if (list_error_) return fail(*list_error_);
  return std::vector<UsbDeviceRef>(devices_.begin(), devices_.end());
}

}  // namespace mero::usb
