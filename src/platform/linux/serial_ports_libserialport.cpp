// Serial ports through libserialport: the port list with USB facts, and open ports with fixed
// 8N1 settings without flow control. A second handle shares the open port (reads on one thread,
// writes on another are safe at the descriptor level).
#include <libserialport.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/serial_ports.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

// SP_ERR_FAIL carries an operating-system message kept by the library; the other codes map to
// fixed texts.
std::string last_error_text(sp_return code) {
  if (code == SP_ERR_FAIL) {
    char* message = sp_last_error_message();
    std::string text = message != nullptr ? to_utf8_lossy(message) : "serial port error";
    // The text is copied before the library's message is freed.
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

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return to_utf8_lossy(text);
}

// Used as the shared_ptr deleter, so the port is closed and freed once, when the last handle
// sharing it is destroyed.
struct PortCloser {
  void operator()(sp_port* port) const {
    sp_close(port);
    sp_free_port(port);
  }
};
using SharedPort = std::shared_ptr<sp_port>;

class LibserialportPort final : public SerialPort {
 public:
  LibserialportPort(SharedPort port, unsigned int timeout_ms) : port_(std::move(port)), timeout_ms_(timeout_ms) {}

  SerialResult<std::size_t> read(std::span<uint8_t> buffer) override {
    // A zero count means the timeout passed with no byte read; the true flag marks that case apart
    // from real errors.
    const sp_return n = sp_blocking_read(port_.get(), buffer.data(), buffer.size(), timeout_ms_);
    if (n < 0) return fail(SerialError{false, last_error_text(n)});
    if (n == 0) return fail(SerialError{true, "Operation timed out"});
    return static_cast<std::size_t>(n);
  }

  SerialResult<void> write_all(std::span<const uint8_t> bytes) override {
    // A blocking write can stop after part of the bytes when the timeout runs out, so each pass
    // resumes after what was written; a pass that writes nothing is reported as a timeout.
    while (!bytes.empty()) {
      const sp_return n = sp_blocking_write(port_.get(), bytes.data(), bytes.size(), timeout_ms_);
      if (n < 0) return fail(SerialError{false, last_error_text(n)});
      if (n == 0) return fail(SerialError{true, "Operation timed out"});
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Waits until the queued output has been sent.
  SerialResult<void> flush() override {
    if (const sp_return rc = sp_drain(port_.get()); rc != SP_OK) return fail(SerialError{false, last_error_text(rc)});
    return {};
  }

  SerialResult<std::unique_ptr<SerialPort>> try_clone() override {
    // The clone shares the same sp_port, so both handles use one descriptor and one set of
    // settings.
    return std::unique_ptr<SerialPort>(std::make_unique<LibserialportPort>(port_, timeout_ms_));
  }

 private:
  SharedPort port_;
  unsigned int timeout_ms_;
};

class LibserialportPorts final : public SerialPorts {
 public:
  Result<std::vector<SerialPortFacts>> list_ports() override {
    sp_port** ports = nullptr;
    if (const sp_return rc = sp_list_ports(&ports); rc != SP_OK) return fail(last_error_text(rc));
    std::vector<SerialPortFacts> out;
    // The list ends with a null entry and is freed only after every name and fact has been copied.
    for (sp_port** p = ports; *p != nullptr; ++p) {
      SerialPortFacts facts;
      facts.name = to_utf8_lossy(sp_get_port_name(*p));
      switch (sp_get_port_transport(*p)) {
        case SP_TRANSPORT_NATIVE: facts.transport = SerialTransport::Native; break;
        case SP_TRANSPORT_USB: facts.transport = SerialTransport::Usb; break;
        case SP_TRANSPORT_BLUETOOTH: facts.transport = SerialTransport::Bluetooth; break;
        default: facts.transport = SerialTransport::Unknown; break;
      }
      if (facts.transport == SerialTransport::Usb) {
        int vid = 0;
        int pid = 0;
        // When the lookup fails the vendor and product ids stay unset.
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

  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings& settings) override {
    sp_port* raw = nullptr;
    if (const sp_return rc = sp_get_port_by_name(name.c_str(), &raw); rc != SP_OK) {
      // The library only says "invalid argument" for a name it cannot find among the ports.
      if (rc == SP_ERR_ARG) {
        // Tells a path that does not exist, reported with its errno text such as "No such file or
        // directory (os error 2)", from an existing file that is not a serial port.
        if (::access(name.c_str(), F_OK) != 0) {
          const int err = errno;
          return fail(SerialError{false, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"});
        }
        return fail(SerialError{false, "not a serial port"});
      }
      return fail(SerialError{false, last_error_text(rc)});
    }
    if (const sp_return rc = sp_open(raw, SP_MODE_READ_WRITE); rc != SP_OK) {
      SerialError error{false, last_error_text(rc)};
      // Nothing owns the port yet and it was not opened, so it is only freed.
      sp_free_port(raw);
      return fail(std::move(error));
    }
    // From here the deleter owns the port, so any early return below closes and frees it.
    SharedPort port(raw, PortCloser{});
    const auto check = [](sp_return rc) -> SerialResult<void> {
      if (rc != SP_OK) return fail(SerialError{false, last_error_text(rc)});
      return {};
    };
    // Unary plus turns each captureless lambda into a plain function pointer, giving the list one
    // element type; only the first step uses the baud rate.
    for (auto step : {+[](sp_port* p, uint32_t baud) { return sp_set_baudrate(p, static_cast<int>(baud)); },
                      +[](sp_port* p, uint32_t) { return sp_set_bits(p, 8); },
                      +[](sp_port* p, uint32_t) { return sp_set_parity(p, SP_PARITY_NONE); },
                      +[](sp_port* p, uint32_t) { return sp_set_stopbits(p, 1); },
                      +[](sp_port* p, uint32_t) { return sp_set_flowcontrol(p, SP_FLOWCONTROL_NONE); }}) {
      // The first failing setting ends the open with that step's error.
      if (auto r = check(step(raw, settings.baud)); !r) return fail(r.error());
    }
    // A zero or negative timeout becomes 1 ms, since libserialport's blocking calls take 0 as
    // waiting without limit.
    const auto ms = static_cast<unsigned int>(std::max<int64_t>(1, settings.timeout.count()));
    return std::unique_ptr<SerialPort>(std::make_unique<LibserialportPort>(std::move(port), ms));
  }
};

}  // namespace

// One instance, built on the first call, serves the whole process.
SerialPorts& system_serial_ports() {
  static LibserialportPorts ports;
  return ports;
}

}  // namespace mero::usb
