// COM ports on Windows: their discovery (SetupAPI, the SERIALCOMM registry key) is not part of
// this build yet, so the listing is empty and opening a port says so.
#include "platform/serial_ports.h"

namespace mero::usb {
namespace {

class NoSerialPorts final : public SerialPorts {
 public:
  Result<std::vector<SerialPortFacts>> list_ports() override { return std::vector<SerialPortFacts>{}; }
  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings&) override {
    return fail(SerialError{false, "serial port " + name + " is not available: COM ports are not supported in this build"});
  }
};

}  // namespace

SerialPorts& system_serial_ports() {
  static NoSerialPorts ports;
  return ports;
}

}  // namespace mero::usb
