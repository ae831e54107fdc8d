/*
 * Keeps serial ports in memory for tests. FakeSerialPorts maps each name to one shared
 * FakeSerialLine, and open hands out a FakeSerialPort that shares that line. Each port call and
 * each test call on a line uses the line's one mutex and condition variable. read and flush wait
 * on it for up to the timeout of the latest open's settings, and queue_incoming, unplug and
 * hold_output wake them. The port list that list_ports reports is scripted apart from the lines,
 * so a port can be listed without being openable, or openable without being listed.
 */
#include "mero_usb/fakes/fake_serial_ports.h"

#include <algorithm>

namespace mero::usb {

class FakeSerialPort final : public SerialPort {
 public:
  explicit FakeSerialPort(std::shared_ptr<FakeSerialLine> line) : line_(std::move(line)) {}

  // Waits for queued bytes or an unplug, then moves up to buffer.size() bytes from the front of
  // the queue. For example, with 10 bytes queued and a 4-byte buffer it returns 4 and leaves 6 for
  // the next read.
  SerialResult<std::size_t> read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(line_->lock_);
    const auto ready = [&] { return !line_->incoming_.empty() || line_->unplugged_; };
    // The predicate is checked again once the timeout passes, so this fails only if the line is
    // still empty and still plugged in. The timeout error's first field is true, unlike the unplug
    // error.
    if (!line_->changed_.wait_for(lock, line_->settings_.timeout, ready)) {
      return fail(SerialError{true, "Operation timed out"});
    }
    // Checked before the queue, so once a line is unplugged, bytes still queued are never
    // delivered.
    if (line_->unplugged_) return fail(SerialError{false, *line_->unplugged_});
    const std::size_t n = std::min(buffer.size(), line_->incoming_.size());
    std::copy_n(line_->incoming_.begin(), n, buffer.begin());
    line_->incoming_.erase(line_->incoming_.begin(), line_->incoming_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Each call is taken whole or not at all, and it adds exactly one entry to write_sizes_, which
  // is 0 for an empty span.
  SerialResult<void> write_all(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(line_->lock_);
    if (line_->unplugged_) return fail(SerialError{false, *line_->unplugged_});
    line_->written_.insert(line_->written_.end(), bytes.begin(), bytes.end());
    line_->write_sizes_.push_back(bytes.size());
    return {};
  }

  SerialResult<void> flush() override {
    std::unique_lock lock(line_->lock_);
    const auto released = [&] { return !line_->output_held_ || line_->unplugged_; };
    // Returns at once when output is not held. While it is held, only hold_output(false) or unplug
    // ends the wait before the timeout.
    if (!line_->changed_.wait_for(lock, line_->settings_.timeout, released)) {
      return fail(SerialError{true, "Operation timed out"});
    }
    if (line_->unplugged_) return fail(SerialError{false, *line_->unplugged_});
    return {};
  }

  // The clone reads from the same queue, so bytes one port reads are gone for the other. opened_
  // is not counted again.
  SerialResult<std::unique_ptr<SerialPort>> try_clone() override {
    return std::unique_ptr<SerialPort>(std::make_unique<FakeSerialPort>(line_));
  }

 private:
  std::shared_ptr<FakeSerialLine> line_;
};

// Wakes any read blocked on this line.
void FakeSerialLine::queue_incoming(std::vector<uint8_t> bytes) {
  std::lock_guard lock(lock_);
  incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
  changed_.notify_all();
}

std::vector<uint8_t> FakeSerialLine::written() const {
  std::lock_guard lock(lock_);
  return written_;
}

SerialSettings FakeSerialLine::last_settings() const {
  std::lock_guard lock(lock_);
  return settings_;
}

// No method clears unplugged_, so the line stays failed for every port opened on it, now or later.
void FakeSerialLine::unplug(std::string error) {
  std::lock_guard lock(lock_);
  unplugged_ = std::move(error);
  changed_.notify_all();
}

void FakeSerialLine::hold_output(bool held) {
  std::lock_guard lock(lock_);
  output_held_ = held;
  changed_.notify_all();
}

std::vector<std::size_t> FakeSerialLine::write_sizes() const {
  std::lock_guard lock(lock_);
  return write_sizes_;
}

int FakeSerialLine::opened() const {
  std::lock_guard lock(lock_);
  return opened_;
}

// Setting ports also clears a listing error, so fail_listing lasts only until the next set_ports.
void FakeSerialPorts::set_ports(std::vector<SerialPortFacts> ports) {
  std::lock_guard lock(lock_);
  ports_ = std::move(ports);
  list_error_.reset();
}

void FakeSerialPorts::fail_listing(std::string error) {
  std::lock_guard lock(lock_);
  list_error_ = std::move(error);
}

// Asking again for a name returns the line already there, so the test and every port opened by
// that name share one line.
std::shared_ptr<FakeSerialLine> FakeSerialPorts::add_line(const std::string& name) {
  std::lock_guard lock(lock_);
  auto& line = lines_[name];
  if (!line) line = std::make_shared<FakeSerialLine>();
  return line;
}

Result<std::vector<SerialPortFacts>> FakeSerialPorts::list_ports() {
  std::lock_guard lock(lock_);
  if (list_error_) return fail(*list_error_);
  return ports_;
}

// The map lock and the line lock are taken one after the other, never together. Because settings_
// is overwritten on each open, last_settings reports the latest open, and ports opened earlier
// also wait with the new timeout.
SerialResult<std::unique_ptr<SerialPort>> FakeSerialPorts::open(const std::string& name,
                                                                const SerialSettings& settings) {
  std::shared_ptr<FakeSerialLine> line;
  {
    std::lock_guard lock(lock_);
    const auto it = lines_.find(name);
    // This failure has false as its first field, so it is not reported as a timeout.
    if (it == lines_.end()) return fail(SerialError{false, "No such file or directory"});
    line = it->second;
  }
  {
    std::lock_guard lock(line->lock_);
    line->settings_ = settings;
    ++line->opened_;
  }
  return std::unique_ptr<SerialPort>(std::make_unique<FakeSerialPort>(std::move(line)));
}

}  // namespace mero::usb
