#include "mero_usb/usbip/usbip_reply_sink.h"

#include "mero_usb/relay_client/socket_waits.h"

namespace mero::usb::usbip {

UsbipStreamWriter::UsbipStreamWriter(net::TcpStream stream, std::atomic<uint64_t>& tx)
    : stream_(std::move(stream)), tx_(tx) {
  // Writes wait as long as the peer takes; a stop shuts the connection down, which ends them.
  (void)stream_.set_write_timeout(std::nullopt);
  thread_ = std::thread([this] { run(); });
}

UsbipStreamWriter::~UsbipStreamWriter() {
  {
    std::lock_guard lock(lock_);
    quit_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void UsbipStreamWriter::fail_connection() {
  broken_.store(true);
  stream_.shutdown(net::TcpStream::Shutdown::Both);
  queue_.clear();
  queued_bytes_ = 0;
  changed_.notify_all();
}

void UsbipStreamWriter::send(std::vector<uint8_t> message) {
  if (broken_.load()) return;
  std::lock_guard lock(lock_);
  std::size_t written = 0;
  if (queue_.empty() && !writing_) {
    // Nothing waits before it: what the connection takes now goes out from here, without a
    // hand-over to the writer thread. This never waits for room.
    while (written < message.size()) {
      auto n = stream_.write_now(std::span<const uint8_t>(message).subspan(written));
      if (!n) {
        if (is_wait(n.error())) break;
        fail_connection();
        return;
      }
      if (*n == 0) break;
      written += *n;
    }
    if (written == message.size()) {
      // Nothing a waiter waits for has changed (the queue is as it was), so nobody is woken:
      // the writer thread would only wake to find nothing to write.
      tx_.fetch_add(message.size());
      keep_spare(std::move(message));
      return;
    }
  }
  queued_bytes_ += message.size() - written;
  queue_.push_back(Queued{std::move(message), written});
  changed_.notify_all();
}

bool UsbipStreamWriter::wait_below(std::size_t limit, std::chrono::milliseconds wait) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, wait, [&] { return queued_bytes_ < limit || broken_.load(); });
}

void UsbipStreamWriter::flush() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return (queue_.empty() && !writing_) || broken_.load(); });
}

std::vector<uint8_t> UsbipStreamWriter::buffer(std::size_t size) {
  std::vector<uint8_t> memory;
  if (size >= SPARE_MIN_BYTES) {
    std::lock_guard lock(lock_);
    // The smallest piece that holds size.
    auto best = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->capacity() >= size && (best == spares_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != spares_.end()) {
      spare_bytes_ -= best->capacity();
      memory = std::move(*best);
      *best = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  memory.clear();
  memory.resize(size);
  return memory;
}

void UsbipStreamWriter::give_back(std::vector<uint8_t> memory) {
  std::lock_guard lock(lock_);
  keep_spare(std::move(memory));
}

void UsbipStreamWriter::keep_spare(std::vector<uint8_t> memory) {
  const std::size_t size = memory.capacity();
  if (size < SPARE_MIN_BYTES || spares_.size() >= MAX_SPARES || spare_bytes_ + size > MAX_SPARE_BYTES) return;
  spare_bytes_ += size;
  spares_.push_back(std::move(memory));
}

void UsbipStreamWriter::run() {
  std::unique_lock lock(lock_);
  std::vector<Queued> batch;
  while (true) {
    changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) return;  // quit with nothing left
    batch.clear();
    while (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    bool failed = false;
    for (auto& queued : batch) {
      if (broken_.load() || !stream_.write_all(std::span<const uint8_t>(queued.message).subspan(queued.written))) {
        failed = true;
        break;
      }
      tx_.fetch_add(queued.message.size());
    }
    lock.lock();
    writing_ = false;
    if (failed || broken_.load()) {
      fail_connection();
      continue;
    }
    for (auto& queued : batch) {
      queued_bytes_ -= queued.message.size() - queued.written;
      keep_spare(std::move(queued.message));
    }
    changed_.notify_all();
  }
}

}  // namespace mero::usb::usbip
