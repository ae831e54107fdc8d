// Opening ports: a failure comes back as a value with a useful text; a pseudo-terminal stands for
// a COM port to check the line settings, the time-outs and the second handle.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "mero_usb/platform/serial_ports.h"
#include "pty_pair.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;
using test_support::PtyPair;

// A view of the string's bytes without a copy; the string must outlive it.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Returns the bytes read, or the error text in angle brackets, so callers tell failures by the
// leading '<'.
std::string read_some(SerialPort& port) {
  uint8_t buffer[4096];
  auto n = port.read(buffer);
  if (!n) return "<" + n.error().message + ">";
  return std::string(reinterpret_cast<char*>(buffer), *n);
}

// The slave's settings, read through the master (the kernel answers for the slave).
termios2 settings_of(const PtyPair& pty) {
  // Zeroed first, so a failed ioctl leaves all settings zero.
  termios2 t{};
  EXPECT_EQ(::ioctl(pty.master_fd(), TCGETS2, &t), 0);
  return t;
}

// A missing path reports the OS text with "(os error N)"; a path that is not a terminal gives "not
// a serial port"; neither counts as a time-out.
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

// Checks 8 data bits, no parity, one stop bit, no hardware flow control, receiver on with modem
// lines ignored, and 115200 in CBAUD, with input, output and local processing all off.
TEST(SerialPorts, APseudoTerminalOpensRaw8N1WithoutFlowControl) {
  PtyPair pty;
  auto port = system_serial_ports().open(pty.slave_name(), SerialSettings{115200, 150ms});
  ASSERT_TRUE(port.ok()) << port.error().message;
  const termios2 t = settings_of(pty);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  // Every byte value passes unchanged both ways: no line discipline, no echo.
  std::string all;
  // All 256 byte values, including NUL, CR, LF and signal characters, which input processing would
  // alter or act on.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  pty.write(all);
  std::string got;
  // The pseudo-terminal may hand the data over in pieces, so reads repeat until every byte has
  // arrived.
  while (got.size() < all.size()) {
    const std::string piece = read_some(**port);
    ASSERT_NE(piece.front(), '<') << piece;
    got += piece;
  }
  EXPECT_EQ(got, all);
  ASSERT_TRUE((*port)->write_all(bytes_of(all)).ok());
  ASSERT_TRUE((*port)->flush().ok());
  EXPECT_EQ(pty.read_exactly(all.size()), all);
}

// termios2 holds any speed in c_ispeed and c_ospeed, so rates with no standard constant such as
// 250000 and 31250 are stored exactly; a rate of 0 is refused.
TEST(SerialPorts, SpeedsOutsideTheStandardTableAreSetExactly) {
  for (const uint32_t baud : {9600u, 250000u, 31250u}) {
    PtyPair pty;
    auto port = system_serial_ports().open(pty.slave_name(), SerialSettings{baud, 150ms});
    ASSERT_TRUE(port.ok()) << baud << ": " << port.error().message;
    const termios2 t = settings_of(pty);
    EXPECT_EQ(t.c_ospeed, baud);
    EXPECT_EQ(t.c_ispeed, baud);
  }
  PtyPair pty;
  auto zero = system_serial_ports().open(pty.slave_name(), SerialSettings{0, 150ms});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "invalid baud rate 0");
}

// With 150 ms set, an empty read must fail as a time-out; the 140 ms lower bound allows for timer
// slack.
TEST(SerialPorts, AReadWithNothingToReadTimesOutAfterTheTimeOut) {
  PtyPair pty;
  auto port = system_serial_ports().open(pty.slave_name(), SerialSettings{115200, 150ms});
  ASSERT_TRUE(port.ok());
  uint8_t buffer[16];
  const auto t0 = std::chrono::steady_clock::now();
  auto n = (*port)->read(buffer);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().timed_out);
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 1s);
}

// At most 40 reads of up to 150 ms each cap the reader at about 6 s if "hello" never arrives.
TEST(SerialPorts, TheSecondHandleReadsWhileTheFirstWritesAndOutlivesIt) {
  PtyPair pty;
  auto port = system_serial_ports().open(pty.slave_name(), SerialSettings{115200, 150ms});
  ASSERT_TRUE(port.ok());
  auto second = (*port)->try_clone();
  ASSERT_TRUE(second.ok()) << second.error().message;

  std::string got;
  std::thread reader([&] {
    for (int i = 0; i < 40 && got.size() < 5; ++i) {
      const std::string piece = read_some(**second);
      if (piece.front() != '<') got += piece;
    }
  });
  ASSERT_TRUE((*port)->write_all(bytes_of("to-device")).ok());
  pty.write("hello");
  reader.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(pty.read_exactly(9), "to-device");

  // reset destroys the first handle; the clone still reads data written afterwards.
  port->reset();  // the port stays open while a handle remains
  pty.write("still");
  EXPECT_EQ(read_some(**second), "still");
}

}  // namespace
}  // namespace mero::usb
