// A serial port opened and driven through termios: raw mode, the speed asked for, 8 data bits,
// no parity, one stop bit, no flow control, exclusive use (TIOCEXCL), and reads, writes and
// flushes that wait at most the settings' time-out. It serves real ports and pseudo-terminals alike;
// libserialport 0.1.1 refuses pseudo-terminals (no sysfs entry, TIOCMGET fails).
#pragma once

#include <string>

#include "mero_usb/platform/serial_ports.h"

namespace mero::usb {

SerialResult<std::unique_ptr<SerialPort>> open_termios_port(const std::string& name, const SerialSettings& settings);

}  // namespace mero::usb
