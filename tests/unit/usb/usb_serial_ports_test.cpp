// Opening ports through libserialport: a failure comes back as a value with a useful text.
#include <gtest/gtest.h>

#include "platform/serial_ports.h"

namespace mero::usb {
namespace {

TEST(SerialPorts, PortsThatCannotBeOpenedSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/mero-no-such-port", "No such file or directory (os error 2)"},
      {"/dev/null", "not a serial port"},
  };
  for (const auto& [name, text] : cases) {
    auto port = system_serial_ports().open(name, SerialSettings{});
    ASSERT_FALSE(port.ok()) << name;
    EXPECT_EQ(port.error().message, text) << name;
    EXPECT_FALSE(port.error().timed_out);
  }
}

}  // namespace
}  // namespace mero::usb
