#include "usbip/usbip_reply_sink.h"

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

void UsbipStreamWriter::send(std::vector<uint8_t> message) {
  if (broken_.load()) return;
  std::lock_guard lock(lock_);
  queued_bytes_ += message.size();
  queue_.push_back(std::move(message));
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

void UsbipStreamWriter::run() {
  std::unique_lock lock(lock_);
  std::vector<std::vector<uint8_t>> batch;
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
    for (const auto& message : batch) {
      if (broken_.load()) break;
      if (!stream_.write_all(message)) {
        broken_.store(true);
        stream_.shutdown(net::TcpStream::Shutdown::Both);
        break;
      }
      tx_.fetch_add(message.size());
    }
    lock.lock();
    writing_ = false;
    std::size_t taken = 0;
    for (const auto& message : batch) taken += message.size();
    queued_bytes_ -= taken;
    if (broken_.load()) {
      queue_.clear();
      queued_bytes_ = 0;
    }
    changed_.notify_all();
  }
}

}  // namespace mero::usb::usbip
