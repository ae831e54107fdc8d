// Serial ports: libserialport lists them with their USB facts; a port is opened through termios
// (serial_port_termios.h) with fixed 8N1 settings without flow control.
#include <libserialport.h>

#include <memory>

#include "mero_usb/platform/serial_ports.h"
#include "mero_usb/platform/linux/serial_port_termios_linux.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

// SP_ERR_FAIL is the code that carries a system error, so only it has a message from the library,
// which is copied before it is freed; the other codes get fixed text.
std::string last_error_text(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    std::string text = message != nullptr ? to_utf8_lossy(message) : "serial port error";
    sp_free_error_message(message);
    return text;
  }
  switch (code) {
    case SP_ERR_ARG: return "invalid argument";
    case SP_ERR_MEM: return "out of memory";
    case SP_ERR_SUPP: return "operation not supported";
    default: return "serial port error";
  }
}

// Turns a missing libserialport string (null) into an absent value rather than an empty one.
std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return to_utf8_lossy(text);
}

class LibserialportPorts final : public SerialPorts {
 public:
  Result<std::vector<SerialPortFacts>> list_ports() override {
    sp_port** ports = nullptr;
    // The list comes back as a null-terminated array that the caller frees with sp_free_port_list,
    // done after the loop once every name and string has been copied.
    if (const sp_return rc = sp_list_ports(&ports); rc != SP_OK) return fail(last_error_text(rc));
    std::vector<SerialPortFacts> out;
    for (sp_port** p = ports; *p != nullptr; ++p) {
      SerialPortFacts facts;
      facts.name = to_utf8_lossy(sp_get_port_name(*p));
      // Transports this code does not know become Unknown.
      switch (sp_get_port_transport(*p)) {
        case SP_TRANSPORT_NATIVE: facts.transport = SerialTransport::Native; break;
        case SP_TRANSPORT_USB: facts.transport = SerialTransport::Usb; break;
        case SP_TRANSPORT_BLUETOOTH: facts.transport = SerialTransport::Bluetooth; break;
        default: facts.transport = SerialTransport::Unknown; break;
      }
      // Only USB ports get vendor, product and strings; when the ids cannot be read they stay 0.
      if (facts.transport == SerialTransport::Usb) {
        int vid = 0;
        int pid = 0;
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          facts.vendor_id = static_cast<uint16_t>(vid);
          facts.product_id = static_cast<uint16_t>(pid);
        }
        facts.serial_number = optional_text(sp_get_port_usb_serial(*p));
        facts.manufacturer = optional_text(sp_get_port_usb_manufacturer(*p));
        facts.product = optional_text(sp_get_port_usb_product(*p));
      }
      out.push_back(std::move(facts));
    }
    sp_free_port_list(ports);
    return out;
  }

  // Opened through termios: libserialport 0.1.1 refuses pseudo-terminals (it wants a sysfs entry
  // and TIOCMGET), while termios serves real ports and pseudo-terminals alike.
  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings& settings) override {
    return open_termios_port(name, settings);
  }
};

}  // namespace

// A function-local static: built on the first call, then the same object for every caller.
SerialPorts& system_serial_ports() {
  static LibserialportPorts ports;
  return ports;
}

}  // namespace mero::usb
