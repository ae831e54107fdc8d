// The fake USB device's transfer engine: IN data queued or scripted, OUT data kept and looped
// back, faults, time-outs and slow OUT endpoints, transfers waited for or started and completed
// later (on the device's completion thread, or inline).
#include <algorithm>
#include <cstring>
#include <utility>

#include "mero_usb/fakes/fake_usb_internal.h"

namespace mero::usb {

using namespace fake_detail;

// The checks run under the device lock, which is let go before FakeUsbDevice::submit takes it
// again itself. Control requests need their interface claimed through this handle; other requests
// need the interface owning the endpoint.
UsbResult<std::shared_ptr<UsbAsyncTransfer>> FakeUsbHandle::submit(const UsbAsyncRequest& request, UsbCompletion done) {
  {
    std::lock_guard lock(device_->lock_);
    if (device_->disconnected_) return fail(no_device());
    if (request.type == UsbEndpointType::Control) {
      if (mine_.count(request.interface_number) == 0) return fail(not_claimed(request.interface_number));
      // 0xFFFF is the largest length a control setup packet can state.
      if (request.data.size() > 0xFFFF) return fail(UsbError{UsbErrorKind::InvalidParam, "control transfer too long"});
    } else {
      const auto number = device_->interface_of(request.endpoint);
      // An endpoint that belongs to no interface is reported as interface 0 not claimed.
      if (!number || mine_.count(*number) == 0) return fail(not_claimed(number.value_or(0)));
      // The limit covers this request plus every pending non-control transfer: with 1024 allowed
      // and 600 pending, a 512-byte request makes 1112 and fails.
      if (const auto& memory = device_->spec_.transfer_memory) {
        std::size_t held = request.data.size();
        for (const auto& p : device_->pending_) held += p.request.type == UsbEndpointType::Control ? 0 : p.request.data.size();
        if (held > *memory) return fail(UsbError{UsbErrorKind::NoMemory, "Insufficient memory"});
      }
    }
  }
  return device_->submit(request, std::move(done));
}

UsbTransferResult FakeUsbHandle::control_transfer(uint8_t interface_number, const UsbControlSetup& setup, std::span<uint8_t> data,
                                   std::optional<std::chrono::milliseconds> timeout) {
  {
    std::unique_lock lock(device_->lock_);
    if (device_->disconnected_) return {0, no_device()};
    if (mine_.count(interface_number) == 0) return {0, not_claimed(interface_number)};
    if (data.size() > 0xFFFF) return {0, UsbError{UsbErrorKind::InvalidParam, "control transfer too long"}};
    // The request is logged before faults are looked at, so stalled and hanging requests are still
    // recorded.
    device_->control_log_.push_back(FakeControlRecord{interface_number, setup, data.size()});
    const auto fault = device_->fault_of(0);
    if (fault.kind == FakeFault::Stall) return {0, stall()};
    // A hang on endpoint 0 holds the caller until the fault is cleared or the device is
    // disconnected; with a timeout, running out first gives Timeout, and with none it waits
    // without end.
    if (fault.kind == FakeFault::Hang) {
      const auto released = [&] { return device_->disconnected_ || device_->fault_of(0).kind != FakeFault::Hang; };
      if (timeout) {
        if (!device_->changed_.wait_for(lock, *timeout, released)) return {0, timed_out()};
      } else {
        device_->changed_.wait(lock, released);
      }
      if (device_->disconnected_) return {0, no_device()};
    }
  }
  // As in the device's submit, the answer runs with the lock let go.
  return device_->run_control(setup, data);
}

// The endpoint type is ignored; direction comes from bit 7 of the address.
UsbTransferResult FakeUsbHandle::transfer(uint8_t endpoint, UsbEndpointType, std::span<uint8_t> data,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(device_->lock_);
  if (device_->disconnected_) return {0, no_device()};
  if (const auto number = device_->interface_of(endpoint); !number || mine_.count(*number) == 0) {
    return {0, not_claimed(number.value_or(0))};
  }
  const auto fault = device_->fault_of(endpoint);
  // Under any fault only after_bytes may move: with after_bytes 4 and a 64-byte buffer, 4 bytes at
  // most.
  const std::size_t limit = fault.kind == FakeFault::None ? data.size() : std::min(fault.after_bytes, data.size());
  std::size_t moved = 0;
  if ((endpoint & 0x80) == 0) {
    FakeUsbDevice::Finished finished;
    moved = device_->write_out(endpoint, data, limit, false, finished).actual_length;
    // Delivery runs completions the write caused, such as a loopback completing a pending IN, and
    // takes the lock back.
    device_->deliver(lock, finished);
  } else {
    Clock& clock = device_->clock();
    // The deadline is on the device's clock, which may be a test's clock.
    const TimePoint deadline = clock.now() + timeout;
    auto& queue = device_->in_queues_[endpoint];
    // Only a fault-free read waits for data; a faulted read takes whatever is queued, up to its
    // limit.
    while (fault.kind == FakeFault::None && queue.empty() && !device_->disconnected_) {
      if (const auto script = device_->spec_.in_scripts.find(endpoint); script != device_->spec_.in_scripts.end()) {
        auto& state = device_->scripts_[endpoint];  // this read asks the endpoint
        // due is set once, so the silence counts from the first read that found the queue empty
        // and later loops keep it.
        if (!state.due && state.next < script->second.answers.size()) {
          state.due = clock.now() + script->second.answers[state.next].after;
        }
      }
      FakeUsbDevice::Finished finished;
      device_->service(finished);  // a scripted answer may be due
      device_->deliver(lock, finished);
      if (!queue.empty()) break;
      const TimePoint now = clock.now();
      if (now >= deadline) return {0, timed_out()};
      // duration_cast truncates, so one millisecond is added to wake after the target, not just
      // before: 2.5 ms left waits 3 ms.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      if (const auto& due = device_->scripts_[endpoint].due) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*due - now) + std::chrono::milliseconds(1));
      }
      // A test's clock moves without notifying, so the wait is cut to the polling step.
      if (device_->spec_.clock != nullptr) wait = std::min(wait, FOREIGN_CLOCK_POLL);
      // An early or spurious wake just runs the loop again.
      device_->changed_.wait_for(lock, wait);
    }
    if (device_->disconnected_) return {0, no_device()};
    moved = device_->take_in(endpoint, data, limit);
  }
  if (fault.kind == FakeFault::Stall) return {moved, stall()};
  // After moving its bytes, a hang holds the read for the full timeout unless the device is
  // disconnected first.
  if (fault.kind == FakeFault::Hang) {
    device_->changed_.wait_for(lock, timeout, [&] { return device_->disconnected_; });
    return {moved, device_->disconnected_ ? no_device() : timed_out()};
  }
  return {moved, std::nullopt};
}

// Without a fault a read takes from one chunk only and a partly read chunk keeps its rest at the
// front: with chunks of 10 and 5 bytes and a 4-byte buffer, it gives 4 and leaves 6. With a fault,
// chunks are joined up to the limit, so a limit of 12 gives 10 + 2 and leaves 3.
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
  // An empty chunk left at the front, such as one queued empty behind the chunk just taken, is
  // dropped rather than giving the next read zero bytes.
  if (short_packet_ends && !queue.empty() && queue.front().empty()) queue.pop_front();
  return moved;
}

// Without a fault, the new data goes at once to pending IN transfers on the endpoint in submit
// order, one chunk each, until the queue runs dry; hanging transfers (ready set) are skipped.
// wake_ makes the next delivery notify waiters.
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
    // The direct path needs an empty queue, to keep order, and a buffer that holds all the bytes;
    // 100 bytes for a 64-byte buffer go through the queue instead.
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

UsbTransferResult FakeUsbDevice::write_out(uint8_t endpoint, std::span<const uint8_t> data, std::size_t limit,
                                           bool zero_packet, Finished& finished) {
  // out_data_ keeps bytes only when the spec asks, but out_bytes_ counts every byte moved.
  const std::size_t moved = std::min(limit, data.size());
  if (spec_.keep_out_data) {
    auto& out = out_data_[endpoint];
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  out_bytes_[endpoint] += moved;
  // A zero-length packet is counted only when the whole buffer went and its length is a multiple
  // of the packet size (64 when unknown): 128 bytes at 64 counts one, and so does an empty write.
  if (zero_packet && moved == data.size()) {
    const auto* e = endpoint_of(endpoint);
    const std::size_t packet = e != nullptr && e->max_packet_size > 0 ? e->max_packet_size : 64;
    if (data.size() % packet == 0) ++zero_packets_[endpoint];
  }
  // Only the bytes actually moved loop back, and a write of nothing feeds nothing.
  if (const auto loop = spec_.loopback.find(endpoint); loop != spec_.loopback.end() && moved > 0) {
    feed_in(loop->second, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(moved)), finished);
  }
  wake_ = true;
  return {moved, std::nullopt};
}

// Sets completed for a stall or when data is queued; otherwise the transfer stays pending to be
// fed later. A hang keeps its moved bytes in p.moved for the timeout or cancel to report.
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
  // The completion thread starts on the first submit and only when completions are not inline.
  if (!spec_.inline_completions && !completer_.joinable()) completer_ = std::thread([this] { completion_loop(); });
  const TimePoint now = clock().now();
  Pending p;
  p.id = next_id_++;
  p.request = request;
  p.done = std::move(done);
  // Without a request timeout there is no deadline, so only data, cancel or disconnect ends the
  // transfer.
  if (request.timeout) p.deadline = now + *request.timeout;
  // The handle holds the device weakly, so cancelling after the device is gone does nothing.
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
      // ready at the maximum time marks a hang: service never takes it and feeding skips it.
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
    // A delay applies only without a fault; the data is written later by service once ready
    // passes.
    if (fault.kind == FakeFault::None && delay != spec_.out_delays.end() && delay->second.count() > 0) {
      p.ready = now + delay->second;
    } else {
      const std::size_t limit = fault.kind == FakeFault::None ? request.data.size()
                                                              : std::min(fault.after_bytes, request.data.size());
      auto written = write_out(request.endpoint, request.data, limit, request.zero_packet, finished);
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
  // Only an unfinished transfer is kept; service then runs at once, so a zero timeout or a due
  // scripted answer can end it before submit returns.
  if (!completed) pending_.push_back(std::move(p));
  service(finished);
  // With inline completions the callback can run here, before the caller has the returned transfer
  // object.
  deliver_and_unlock(lock, finished);
  return std::shared_ptr<UsbAsyncTransfer>(std::move(transfer));
}

// An id already finished or unknown matches nothing, and nothing is delivered; a match reports the
// bytes moved so far with Cancelled.
void FakeUsbDevice::cancel(uint64_t id) {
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

void FakeUsbDevice::service(Finished& finished) {
  const TimePoint now = clock().now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& p = *it;
    // The deadline is checked first, so a slow OUT whose deadline passes before its delay times
    // out without writing.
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
    // A finished script, or one whose endpoint still has data queued, gives nothing, so answers do
    // not pile up.
    if (script.answers.empty() || state.next >= script.answers.size() || !in_queues_[endpoint].empty()) continue;
    const bool asked = std::any_of(pending_.begin(), pending_.end(), [&, ep = endpoint](const Pending& p) {
      return p.request.type != UsbEndpointType::Control && p.request.endpoint == ep && !p.ready;
    });
    // An endpoint counts as asked when a non-hanging transfer waits on it, or when a synchronous
    // read already set due.
    if (!asked && !state.due) continue;
    if (!state.due) state.due = now + script.answers[state.next].after;
    if (now < *state.due) continue;
    state.due.reset();
    const std::vector<uint8_t>& bytes = script.answers[state.next].bytes;
    // With repeat, the index wraps to the first answer after the last; without it, the index stays
    // at the end and the script is over.
    if (++state.next == script.answers.size() && script.repeat) state.next = 0;
    // The answer's bytes are passed as a view of the script's storage, copied only if they must be
    // queued.
    feed_in_copy(endpoint, bytes, finished);
  }
}

void FakeUsbDevice::deliver(std::unique_lock<std::mutex>& lock, Finished& finished) {
  deliver_and_unlock(lock, finished);
  // The lock is taken back so the caller continues as it was.
  lock.lock();
}

void FakeUsbDevice::deliver_and_unlock(std::unique_lock<std::mutex>& lock, Finished& finished) {
  // Waiters are woken after the lock is let go: woken under it, a waiter (the completion thread
  // above all) would only sleep again on the lock.
  bool wake = std::exchange(wake_, false);
  Finished now;
  // Inline completions are called on this thread after the lock is let go; otherwise they go to
  // the outbox and force a wake so the completion thread picks them up.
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

// Holds the lock except while calling completions; after each batch it notifies and loops back to
// service. quit_ is looked at only with the outbox empty, so queued completions are delivered
// before it returns.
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
    // With nothing timed left, only a notify wakes the thread.
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    // A target already past gives a wait of zero or less, which is skipped so the loop services at
    // once.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock().now()) + std::chrono::milliseconds(1);
    if (spec_.clock != nullptr) wait = std::min(wait, FOREIGN_CLOCK_POLL);
    if (wait.count() > 0) changed_.wait_for(lock, wait);
  }
}

// Runs anything now due (time-outs, slow OUTs, scripted answers) on the caller's thread, useful
// when a test's clock has moved.
void FakeUsbDevice::tick() {
  std::unique_lock lock(lock_);
  Finished finished;
  service(finished);
  deliver_and_unlock(lock, finished);
}

void FakeUsbDevice::queue_in(uint8_t endpoint, std::vector<uint8_t> bytes) {
  std::unique_lock lock(lock_);
  Finished finished;
  feed_in(endpoint, std::move(bytes), finished);
  deliver_and_unlock(lock, finished);
}

// Every pending transfer ends with NoDevice and the bytes it moved; waiters in blocking reads and
// control hangs are woken to see the flag, and later calls fail on it.
void FakeUsbDevice::disconnect() {
  std::unique_lock lock(lock_);
  disconnected_ = true;
  Finished finished;
  for (auto& p : pending_) finished.emplace_back(std::move(p.done), UsbTransferResult{p.moved, no_device()});
  pending_.clear();
  wake_ = true;
  deliver_and_unlock(lock, finished);
}

}  // namespace mero::usb
