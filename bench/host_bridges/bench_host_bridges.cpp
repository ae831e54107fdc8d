// Throughput of the host bridges end to end through mero-relay, beside the plain relay:
//
//   plain relay         a client relay connection sending to a host relay connection
//   raw, app -> device  a local program on the raw-client endpoint -> raw-client pump -> relay ->
//                       raw-host -> bulk OUT of an in-memory device that counts what it gets
//   raw, device -> app  the same device's bulk IN data back to the local program
//   serial, app -> pty  a local program on the serial-tcp-client endpoint -> relay -> serial-host
//                       -> a pseudo-terminal, read on its master
//   serial, pty -> app  bytes written on the pty's master back to the local program
//
//   bench_host_bridges [--bytes N] [--serial-bytes N] [--rounds N] [--relay PATH]
//
// Prints MB/s (10^6 bytes per second), the median of the rounds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mero_usb/manager/bridge_context.h"
#include "platform/net.h"
#include "mero_usb/raw_bridge/raw_client.h"
#include "mero_usb/raw_bridge/raw_host.h"
#include "mero_usb/relay_client/relay_connect.h"
#include "mero_usb/serial_bridge/serial_host.h"
#include "mero_usb/serial_bridge/serial_tcp_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using mero::net::SocketAddr;
using mero::net::TcpStream;
namespace usb = mero::usb;

// mero-relay as a child process, ended when this goes.
class RelayProcess {
 public:
  explicit RelayProcess(const std::string& program) {
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {program, "--port", "0"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    const auto colon = line.rfind(':');
    if (pid_ > 0 && colon != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

double mb_per_s(uint64_t bytes, SteadyClock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// An in-memory device with one interface: bulk OUT 0x01 counts what it is sent; bulk IN 0x81
// gives as many bytes as it has been told to produce.
class CountingDevice final : public usb::UsbDevice, public std::enable_shared_from_this<CountingDevice> {
 public:
  CountingDevice() {
    facts_.vendor_id = 0x04b8;
    facts_.product_id = 0x0202;
    facts_.address = 4;
    facts_.bus_text = "1";
    facts_.interfaces = {{0, 0x07, 1, 2}};
  }
  const usb::UsbDeviceFacts& facts() const override { return facts_; }
  usb::UsbResult<std::unique_ptr<usb::UsbDeviceHandle>> open() override;

  std::atomic<uint64_t> received{0};
  void produce(uint64_t bytes) {
    std::lock_guard lock(lock_);
    to_produce_ += bytes;
    changed_.notify_all();
  }

 private:
  friend class CountingHandle;
  usb::UsbDeviceFacts facts_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t to_produce_ = 0;
};

class CountingHandle final : public usb::UsbDeviceHandle {
 public:
  explicit CountingHandle(std::shared_ptr<CountingDevice> device) : device_(std::move(device)) {}
  usb::UsbResult<std::vector<usb::UsbConfiguration>> configurations() override {
    usb::UsbInterfaceSetting s;
    s.interface_number = 0;
    s.class_code = 0x07;
    s.endpoints = {{0x01, usb::UsbEndpointType::Bulk, 512}, {0x81, usb::UsbEndpointType::Bulk, 512}};
    return std::vector<usb::UsbConfiguration>{{1, {s}}};
  }
  usb::UsbResult<uint8_t> active_configuration() override { return uint8_t{1}; }
  usb::UsbResult<void> claim_interface(uint8_t) override { return {}; }
  void release_interface(uint8_t) override {}
  usb::UsbTransferResult control_transfer(uint8_t, const usb::UsbControlSetup&, std::span<uint8_t>,
                                          std::optional<std::chrono::milliseconds>) override {
    return {0, usb::UsbError{usb::UsbErrorKind::Stall, "Pipe error"}};
  }
  usb::UsbTransferResult transfer(uint8_t endpoint, usb::UsbEndpointType, std::span<uint8_t> data,
                                  std::chrono::milliseconds timeout) override {
    if ((endpoint & 0x80) == 0) {
      device_->received.fetch_add(data.size());
      return {data.size(), std::nullopt};
    }
    std::unique_lock lock(device_->lock_);
    if (!device_->changed_.wait_for(lock, timeout, [&] { return device_->to_produce_ > 0; })) {
      return {0, usb::UsbError{usb::UsbErrorKind::Timeout, "Operation timed out"}};
    }
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(data.size(), device_->to_produce_));
    device_->to_produce_ -= n;
    std::memset(data.data(), 0x5A, n);
    return {n, std::nullopt};
  }

 private:
  std::shared_ptr<CountingDevice> device_;
};

usb::UsbResult<std::unique_ptr<usb::UsbDeviceHandle>> CountingDevice::open() {
  return std::unique_ptr<usb::UsbDeviceHandle>(std::make_unique<CountingHandle>(shared_from_this()));
}

class CountingAccess final : public usb::UsbAccess {
 public:
  std::shared_ptr<CountingDevice> device = std::make_shared<CountingDevice>();
  usb::UsbResult<std::vector<usb::UsbDeviceRef>> list_devices() override {
    return std::vector<usb::UsbDeviceRef>{device};
  }
};

// One bridge on its own thread, with a sink that remembers the last local endpoint reported.
class Bridge {
 public:
  Bridge(usb::UsbBindParams params, std::function<void(const usb::BridgeContext&)> worker) {
    context_.params = std::move(params);
    context_.sink = std::make_shared<const usb::StatusSink>([this](const usb::BridgeStatus& s) {
      std::lock_guard lock(lock_);
      if (s.state == "error") std::fprintf(stderr, "%s: %s\n", s.bridge_id.c_str(), s.detail.c_str());
      if (s.state == "active" && s.local_endpoint) endpoint_ = *s.local_endpoint;
      changed_.notify_all();
    });
    thread_ = std::thread([context = context_, worker = std::move(worker)] { worker(context); });
  }
  ~Bridge() {
    context_.stop->store(true);
    thread_.join();
  }
  std::string endpoint() {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, 20s, [&] { return !endpoint_.empty(); });
    return endpoint_;
  }

 private:
  usb::BridgeContext context_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string endpoint_;
  std::thread thread_;
};

usb::UsbBindParams request(const std::string& id, const char* mode, const char* role, uint16_t relay_port) {
  usb::UsbBindParams p;
  p.bridge_id = id;
  p.mode = mode;
  p.role = role;
  p.device_id = "1-4";
  p.relay_host = "127.0.0.1";
  p.relay_port = relay_port;
  p.token = "bench";
  p.local_port = 0;
  return p;
}

std::optional<TcpStream> connect_endpoint(const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto s = TcpStream::connect(SocketAddr::ipv4({127, 0, 0, 1}, static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1)))));
  if (!s) return std::nullopt;
  (void)s->set_nodelay(true);
  return std::move(s).value();
}

bool write_pattern(TcpStream& s, uint64_t bytes) {
  std::vector<uint8_t> chunk(65536, 0xA5);
  while (bytes > 0) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(bytes, chunk.size()));
    if (!s.write_all(std::span<const uint8_t>(chunk.data(), n))) return false;
    bytes -= n;
  }
  return true;
}

uint64_t read_count(TcpStream& s, uint64_t bytes) {
  (void)s.set_read_timeout(10s);
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    auto n = s.read_some(buffer);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

double plain_relay(uint16_t relay_port, const std::string& id, uint64_t bytes) {
  std::optional<mero::Result<usb::RelayConnection>> host;
  std::thread host_side([&] { host = usb::relay_connect("127.0.0.1", relay_port, id, usb::SIDE_HOST, "bench"); });
  auto client = usb::relay_connect("127.0.0.1", relay_port, id, usb::SIDE_CLIENT, "bench");
  host_side.join();
  if (!client || !host || !host->ok()) return 0;
  const auto t0 = SteadyClock::now();
  std::thread writer([&] {
    write_pattern(client->stream, bytes);
    client->stream.shutdown(TcpStream::Shutdown::Write);
  });
  const uint64_t got = (*host)->early_bytes.size() + read_count((*host)->stream, bytes - (*host)->early_bytes.size());
  const auto took = SteadyClock::now() - t0;
  writer.join();
  return got == bytes ? mb_per_s(bytes, took) : 0;
}

struct RawFigures {
  double to_device = 0;
  double from_device = 0;
};

RawFigures raw_bridge(uint16_t relay_port, const std::string& id, uint64_t bytes) {
  CountingAccess access;
  Bridge host(request(id, "raw", "host", relay_port),
              [&access](const usb::BridgeContext& b) { usb::run_raw_host(b, usb::RawHostSystem{&access, {}}); });
  Bridge client(request(id, "raw", "client", relay_port), [](const usb::BridgeContext& b) { usb::run_raw_client(b); });
  auto app = connect_endpoint(client.endpoint());
  if (!app) return {};
  RawFigures f;
  auto t0 = SteadyClock::now();
  std::thread writer([&] { write_pattern(*app, bytes); });
  while (access.device->received.load() < bytes && SteadyClock::now() - t0 < 120s) std::this_thread::sleep_for(1ms);
  auto took = SteadyClock::now() - t0;
  writer.join();
  if (access.device->received.load() == bytes) f.to_device = mb_per_s(bytes, took);

  t0 = SteadyClock::now();
  access.device->produce(bytes);
  const uint64_t got = read_count(*app, bytes);
  took = SteadyClock::now() - t0;
  if (got == bytes) f.from_device = mb_per_s(bytes, took);
  return f;
}

struct SerialFigures {
  double to_pty = 0;
  double from_pty = 0;
};

SerialFigures serial_bridge(uint16_t relay_port, const std::string& id, uint64_t bytes) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  const std::string slave = ::ptsname(master);
  auto host_request = request(id, "serial", "host", relay_port);
  host_request.serial_port = slave;
  SerialFigures f;
  {
    Bridge host(host_request, [](const usb::BridgeContext& b) { usb::run_serial_host(b); });
    Bridge client(request(id, "serial", "client", relay_port),
                  [](const usb::BridgeContext& b) { usb::run_serial_tcp_client(b); });
    auto app = connect_endpoint(client.endpoint());
    if (!app) {
      ::close(master);
      return {};
    }
    auto t0 = SteadyClock::now();
    std::thread writer([&] { write_pattern(*app, bytes); });
    uint64_t got = 0;
    std::vector<uint8_t> buffer(65536);
    while (got < bytes) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    auto took = SteadyClock::now() - t0;
    writer.join();
    if (got == bytes) f.to_pty = mb_per_s(bytes, took);

    t0 = SteadyClock::now();
    std::thread pty_writer([&] {
      std::vector<uint8_t> chunk(4096, 0x3C);
      uint64_t left = bytes;
      while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
        const ssize_t w = ::write(master, chunk.data(), n);
        if (w <= 0) break;
        left -= static_cast<uint64_t>(w);
      }
    });
    const uint64_t back = read_count(*app, bytes);
    took = SteadyClock::now() - t0;
    pty_writer.join();
    if (back == bytes) f.from_pty = mb_per_s(bytes, took);
  }
  ::close(master);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 256ull << 20;
  uint64_t serial_bytes = 16ull << 20;
  int rounds = 3;
  std::string relay_program = MERO_RELAY_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--bytes") bytes = std::stoull(argv[i + 1]);
    else if (arg == "--serial-bytes") serial_bytes = std::stoull(argv[i + 1]);
    else if (arg == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--relay") relay_program = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  RelayProcess relay(relay_program);
  if (relay.port() == 0) {
    std::fprintf(stderr, "mero-relay did not start\n");
    return 1;
  }

  std::vector<double> plain, plain_small, to_device, from_device, to_pty, from_pty;
  for (int round = 0; round < rounds; ++round) {
    const std::string n = std::to_string(round);
    plain.push_back(plain_relay(relay.port(), "plain-" + n, bytes));
    plain_small.push_back(plain_relay(relay.port(), "plain-small-" + n, serial_bytes));
    const RawFigures raw = raw_bridge(relay.port(), "raw-" + n, bytes);
    to_device.push_back(raw.to_device);
    from_device.push_back(raw.from_device);
    const SerialFigures serial = serial_bridge(relay.port(), "serial-" + n, serial_bytes);
    to_pty.push_back(serial.to_pty);
    from_pty.push_back(serial.from_pty);
  }

  std::printf("host bridges through mero-relay on loopback, median of %d rounds (0 = the transfer failed)\n", rounds);
  std::printf("%-44s %10s %12s\n", "path", "MiB", "MB/s");
  const auto row = [](const char* name, uint64_t b, double rate) {
    std::printf("%-44s %10.0f %12.1f\n", name, static_cast<double>(b) / (1 << 20), rate);
  };
  row("plain relay, client -> host", bytes, median(plain));
  row("raw bridge, app -> raw-client -> device OUT", bytes, median(to_device));
  row("raw bridge, device IN -> raw-client -> app", bytes, median(from_device));
  row("plain relay, client -> host", serial_bytes, median(plain_small));
  row("serial bridge, app -> serial client -> pty", serial_bytes, median(to_pty));
  row("serial bridge, pty -> serial client -> app", serial_bytes, median(from_pty));
  std::printf("raw to device : plain relay = %.2f\n", median(to_device) / median(plain));
  std::printf("serial to pty : plain relay = %.2f\n", median(to_pty) / median(plain_small));
  return 0;
}
