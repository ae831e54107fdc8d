// COM ports on Windows. The list is the SERIALCOMM registry key's ports with the facts of their
// Ports-class device nodes and USB ancestors (device_tree_win32.h); a port is opened by name
// ("COM3") through the Win32 communications API: 8 data bits, no parity, one stop bit, no flow control,
// reads that return what has come or nothing after the time-out, and writes bounded by it.
// The handle is synchronous: the reads and writes of a bridge's two threads take turns on it, so
// a write may wait for a read in progress, which ends at the first byte or after the time-out.
// (Overlapped reads of a port would let them run side by side, but under Wine, where the Windows
// build is tested, they do not complete reliably.)
#include "mero_usb/platform/serial_ports.h"

#include <algorithm>

#include "mero_usb/platform/device_node_facts.h"
#include "mero_usb/platform/win32/device_tree_win32.h"
#include "platform/win32/win32_support.h"

namespace mero::usb {
namespace {

using platform::win32::error_text;
using platform::win32::to_wide;
using platform::win32::UniqueHandle;

SerialError os_error(DWORD code) { return SerialError{false, error_text(code)}; }
SerialError timed_out() { return SerialError{true, "Operation timed out"}; }

class CommPort final : public SerialPort {
 public:
  CommPort(std::shared_ptr<UniqueHandle> handle, DWORD timeout_ms) : handle_(std::move(handle)), timeout_ms_(timeout_ms) {}

  SerialResult<std::size_t> read(std::span<uint8_t> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(handle_->get(), buffer.data(), want, &n, nullptr)) return fail(os_error(::GetLastError()));
    if (n == 0) return fail(timed_out());
    return static_cast<std::size_t>(n);
  }

  SerialResult<void> write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      DWORD n = 0;
      if (!::WriteFile(handle_->get(), bytes.data(), want, &n, nullptr)) return fail(os_error(::GetLastError()));
      if (n == 0) return fail(timed_out());  // no room for longer than the time-out
      bytes = bytes.subspan(n);
    }
    return {};
  }

  // FlushFileBuffers would wait without limit (minutes for a few KiB at 300 baud): the driver's
  // output queue is watched instead, for at most the port's time-out.
  SerialResult<void> flush() override {
    const ULONGLONG deadline = ::GetTickCount64() + timeout_ms_;
    while (true) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!::ClearCommError(handle_->get(), &errors, &status)) return fail(os_error(::GetLastError()));
      if (status.cbOutQue == 0) return {};
      if (::GetTickCount64() >= deadline) return fail(timed_out());
      ::Sleep(2);
    }
  }

  SerialResult<std::unique_ptr<SerialPort>> try_clone() override {
    return std::unique_ptr<SerialPort>(std::make_unique<CommPort>(handle_, timeout_ms_));
  }

 private:
  std::shared_ptr<UniqueHandle> handle_;
  DWORD timeout_ms_;
};

class CommPorts final : public SerialPorts {
 public:
  Result<std::vector<SerialPortFacts>> list_ports() override {
    std::vector<SerialPortFacts> node_ports;
    for (const auto& port : win32::com_port_nodes()) node_ports.push_back(serial_port_from_nodes(port));
    return merge_com_ports(win32::serialcomm_port_names(), node_ports);
  }

  SerialResult<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialSettings& settings) override {
    if (settings.baud == 0) return fail(SerialError{false, "invalid baud rate 0"});
    // "COM10" and above are reachable only through the device namespace; it serves every port.
    const std::wstring path = name.rfind("\\\\.\\", 0) == 0 ? to_wide(name) : L"\\\\.\\" + to_wide(name);
    auto handle = std::make_shared<UniqueHandle>(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                               OPEN_EXISTING, 0, nullptr));
    if (!handle->valid()) return fail(os_error(::GetLastError()));

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle->get(), &dcb)) return fail(os_error(::GetLastError()));
    dcb.BaudRate = settings.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(handle->get(), &dcb)) return fail(os_error(::GetLastError()));

    // A read returns at once with what has come, waits up to the time-out for a first byte when
    // nothing has, and then returns with nothing; a write gives up after the time-out.
    const auto ms = static_cast<DWORD>(std::max<int64_t>(1, settings.timeout.count()));
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = ms;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = ms;
    if (!::SetCommTimeouts(handle->get(), &timeouts)) return fail(os_error(::GetLastError()));
    ::PurgeComm(handle->get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
    return std::unique_ptr<SerialPort>(std::make_unique<CommPort>(std::move(handle), ms));
  }
};

}  // namespace

SerialPorts& system_serial_ports() {
  static CommPorts ports;
  return ports;
}

}  // namespace mero::usb
