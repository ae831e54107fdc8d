// In-memory serial ports for tests: a scripted port list, and ports that can be opened, whose
// incoming bytes a test queues and whose written bytes it reads.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "mero_usb/platform/serial_ports.h"

namespace mero::usb {

class FakeSerialLine {
 public:
  void queue_incoming(std::vector<uint8_t> bytes);
  std::vector<uint8_t> written() const;
  SerialSettings last_settings() const;
  int opened() const;
  // From now on every read and write of the line fails with this error (a device pulled out).
  void unplug(std::string error);
  // While held, written bytes do not leave: a flush waits out the port's time-out and reports
  // it (a slow line, or one whose device stopped taking data).
  void hold_output(bool held);
  // The size of every write so far, in order.
  std::vector<std::size_t> write_sizes() const;

 private:
  friend class FakeSerialPort;
  friend class FakeSerialPorts;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<uint8_t> incoming_;
  std::vector<uint8_t> written_;
  std::vector<std::size_t> write_sizes_;
  bool output_held_ = false;
  SerialSettings settings_;
  int opened_ = 0;
  std::optional<std::string> unplugged_;
};

class FakeSerialPorts final : public SerialPorts {
 public:
  void set_ports(std::vector<SerialPortFacts> ports);
  void fail_listing(std::string error);
  // Makes a port of this name openable.
  std::shared_ptr<FakeSerialLine> add_line(const std::string& name);

  Result<std::vector<SerialPortFacts>> list_ports() override;
  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings& settings) override;

 private:
  std::mutex lock_;
  std::vector<SerialPortFacts> ports_;
  std::optional<std::string> list_error_;
  std::map<std::string, std::shared_ptr<FakeSerialLine>> lines_;
};

}  // namespace mero::usb
