// Access to the serial ports of this PC: the list of ports with the USB facts of USB ports, and
// opening a port by name with fixed line settings (8 data bits, no parity, one stop bit, no
// flow control) and a speed. The platform layer gives the real implementation
// (system_serial_ports()); tests use fakes/fake_serial_ports.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace mero::usb {

enum class SerialTransport { Native, Usb, Bluetooth, Unknown };

struct SerialPortFacts {
  std::string name;
  SerialTransport transport = SerialTransport::Unknown;
  // Only for USB ports:
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

struct SerialError {
  bool timed_out = false;
  std::string message;
};

template <class T>
using SerialResult = Result<T, SerialError>;

// An open port. A second handle (try_clone) may read while the first writes.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Some bytes, or a timed-out error when none came within the port's time-out.
  virtual SerialResult<std::size_t> read(std::span<uint8_t> buffer) = 0;
  virtual SerialResult<void> write_all(std::span<const uint8_t> bytes) = 0;
  // Waits until the bytes written have left the port, at most the port's time-out (then a
  // timed-out error: the rest is still on its way).
  virtual SerialResult<void> flush() = 0;
  virtual SerialResult<std::unique_ptr<SerialPort>> try_clone() = 0;
};

struct SerialSettings {
  uint32_t baud = 115200;
  std::chrono::milliseconds timeout{150};  // for reads, writes and flushes
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  virtual Result<std::vector<SerialPortFacts>> list_ports() = 0;
  virtual SerialResult<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings& settings) = 0;
};

SerialPorts& system_serial_ports();

}  // namespace mero::usb
