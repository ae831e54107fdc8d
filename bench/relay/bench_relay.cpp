// Throughput and added latency of a bridge's forwarding path on loopback: the pump (a local TCP
// connection joined to a relay connection) plus mero-relay, side by side with two socat hops
// doing the same forwarding (the same two hops: a local listener forwarding to a relay that
// forwards to the far end).
//
//   bench_relay [--bytes N] [--pings N] [--rounds N] [--relay PATH]
//
// Prints MB/s for the transfer, the round-trip time of 1-byte ping-pongs, and the ratios
// pump+relay : socat.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "mero_usb/relay_client/pump.h"
#include "mero_usb/relay_client/relay_connect.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mero::net::SocketAddr;
using mero::net::TcpListener;
using mero::net::TcpStream;

// A child process that is ended when this goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool capture_stdout = false) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (capture_stdout && ::pipe(pipe_fds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  std::string read_line() {
    std::string line;
    char c = 0;
    while (out_fd_ >= 0 && ::read(out_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

SocketAddr loopback(uint16_t port) { return SocketAddr::ipv4({127, 0, 0, 1}, port); }

uint16_t free_port() {
  auto l = TcpListener::bind(loopback(0));
  return l->local_addr()->port();
}

// True once something listens on the loopback port (looked up in the kernel's table, so that
// no connection is spent on a one-shot socat).
bool listening(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) return true;
  }
  return false;
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// One forwarding path: `near` is the program's end, `far` the other end of the path.
struct Path {
  TcpStream near;
  TcpStream far;
  std::function<void()> finish;  // ends whatever carries the path
};

struct Figures {
  double mb_per_s = 0;
  double rtt_us_median = 0;
  double rtt_us_mean = 0;
};

double transfer(Path path, uint64_t bytes) {
  (void)path.near.set_nodelay(true);
  (void)path.far.set_nodelay(true);
  const auto start = Clock::now();
  std::thread writer([&] {
    std::vector<uint8_t> chunk(65536, 0xA5);
    uint64_t left = bytes;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!path.near.write_all(std::span<const uint8_t>(chunk.data(), n))) break;
      left -= n;
    }
    path.near.shutdown(TcpStream::Shutdown::Write);
  });
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t got = 0;
  while (got < bytes) {
    auto n = path.far.read_some(buffer);
    if (!n || *n == 0) break;
    got += *n;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  if (path.finish) path.finish();
  if (got != bytes) std::fprintf(stderr, "transfer short: %llu of %llu bytes\n", (unsigned long long)got,
                                 (unsigned long long)bytes);
  return static_cast<double>(got) / 1e6 / seconds;
}

std::pair<double, double> ping_pong(Path path, int rounds) {
  (void)path.near.set_nodelay(true);
  (void)path.far.set_nodelay(true);
  std::thread echo([&] {
    uint8_t b = 0;
    while (true) {
      auto n = path.far.read_some(std::span(&b, 1));
      if (!n || *n == 0 || !path.far.write_all(std::span<const uint8_t>(&b, 1))) return;
    }
  });
  std::vector<double> rtts;
  uint8_t b = 1;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!path.near.write_all(std::span<const uint8_t>(&b, 1))) break;
    auto n = path.near.read_some(std::span(&b, 1));
    if (!n || *n == 0) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  path.near.shutdown(TcpStream::Shutdown::Both);
  path.far.shutdown(TcpStream::Shutdown::Both);
  echo.join();
  if (path.finish) path.finish();
  if (rtts.empty()) return {0, 0};
  std::sort(rtts.begin(), rtts.end());
  double sum = 0;
  for (double r : rtts) sum += r;
  return {rtts[rtts.size() / 2], sum / static_cast<double>(rtts.size())};
}

// The pump between a local connection and a host-side relay connection, mero-relay in the
// middle, the far end a client-side relay connection.
std::optional<Path> pump_path(uint16_t relay_port, int n) {
  const std::string bridge = "bench-" + std::to_string(n);
  auto listener = TcpListener::bind(loopback(0));
  auto near = TcpStream::connect(*listener->local_addr());
  auto local = listener->accept();
  std::optional<mero::Result<mero::usb::RelayConnection>> host;
  std::thread host_side([&] { host = mero::usb::relay_connect("127.0.0.1", relay_port, bridge, "host", "bench-pairing-token"); });
  auto far = mero::usb::relay_connect("127.0.0.1", relay_port, bridge, "client", "bench-pairing-token");
  host_side.join();
  if (!near || !local || !far || !host || !host->ok()) {
    std::fprintf(stderr, "pump path setup failed\n");
    return std::nullopt;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto tx = std::make_shared<std::atomic<uint64_t>>(0);
  auto rx = std::make_shared<std::atomic<uint64_t>>(0);
  auto pumping = std::make_shared<std::thread>(
      [stop, tx, rx, local = std::make_shared<TcpStream>(std::move(local).value()),
       relay = std::make_shared<mero::usb::RelayConnection>(std::move(*host).value())]() mutable {
        mero::usb::pump(std::move(*local), std::move(*relay), *stop, *tx, *rx);
      });
  Path p{std::move(near).value(), std::move(far).value().stream, nullptr};
  p.finish = [stop, pumping] {
    stop->store(true);
    pumping->join();
  };
  return p;
}

// Two socat hops: listener A forwards to listener B, which forwards to the far end.
std::optional<Path> socat_path(std::vector<std::unique_ptr<Child>>& children) {
  auto far_listener = TcpListener::bind(loopback(0));
  const uint16_t far_port = far_listener->local_addr()->port();
  const uint16_t hop2 = free_port();
  const uint16_t hop1 = free_port();
  const auto spawn = [&](uint16_t listen, uint16_t target) {
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "socat", "-b", "65536", "TCP4-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,nodelay",
        "TCP4:127.0.0.1:" + std::to_string(target) + ",nodelay"}));
    return children.back()->started() && wait_listening(listen);
  };
  if (!spawn(hop2, far_port) || !spawn(hop1, hop2)) {
    std::fprintf(stderr, "socat could not be started\n");
    return std::nullopt;
  }
  auto near = TcpStream::connect(loopback(hop1));
  auto far = far_listener->accept();
  if (!near || !far) return std::nullopt;
  return Path{std::move(near).value(), std::move(far).value(), nullptr};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int pings = 5000;
  int rounds = 3;
  std::string relay_program = MERO_RELAY_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--bytes") bytes = std::stoull(argv[i + 1]);
    else if (arg == "--pings") pings = std::stoi(argv[i + 1]);
    else if (arg == "--relay") relay_program = argv[i + 1];
    else if (arg == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }
  ::signal(SIGPIPE, SIG_IGN);

  Child relay({relay_program, "--port", "0"}, /*capture_stdout=*/true);
  const std::string ready = relay.read_line();
  const auto colon = ready.rfind(':');
  if (!relay.started() || colon == std::string::npos) {
    std::fprintf(stderr, "mero-relay did not start: %s\n", ready.c_str());
    return 1;
  }
  const auto relay_port = static_cast<uint16_t>(std::stoi(ready.substr(colon + 1)));

  // Rounds alternate between the two paths, and the median of each is shown, so that other work
  // on the machine weighs on both alike.
  std::vector<double> our_rates, their_rates, our_rtts, their_rtts, our_means, their_means;
  for (int round = 0; round < rounds; ++round) {
    auto p = pump_path(relay_port, 2 * round);
    if (!p) return 1;
    our_rates.push_back(transfer(std::move(*p), bytes));
    auto q = pump_path(relay_port, 2 * round + 1);
    if (!q) return 1;
    const auto [median, mean] = ping_pong(std::move(*q), pings);
    our_rtts.push_back(median);
    our_means.push_back(mean);

    std::vector<std::unique_ptr<Child>> children;
    auto sp = socat_path(children);
    if (!sp) return 1;
    their_rates.push_back(transfer(std::move(*sp), bytes));
    children.clear();
    auto sq = socat_path(children);
    if (!sq) return 1;
    const auto [s_median, s_mean] = ping_pong(std::move(*sq), pings);
    their_rtts.push_back(s_median);
    their_means.push_back(s_mean);
  }
  const auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Figures ours{median_of(our_rates), median_of(our_rtts), median_of(our_means)};
  Figures theirs{median_of(their_rates), median_of(their_rtts), median_of(their_means)};

  std::printf("forwarding over loopback, %.0f MiB one way, %d one-byte ping-pongs, median of %d rounds\n",
              static_cast<double>(bytes) / (1 << 20), pings, rounds);
  std::printf("%-22s %12s %16s %14s\n", "path", "MB/s", "RTT median us", "RTT mean us");
  // socat runs with 64 KiB buffers (its default is 8 KiB) and TCP_NODELAY, like the pump.
  std::printf("%-22s %12.1f %16.1f %14.1f\n", "pump + mero-relay", ours.mb_per_s, ours.rtt_us_median,
              ours.rtt_us_mean);
  std::printf("%-22s %12.1f %16.1f %14.1f\n", "socat + socat", theirs.mb_per_s, theirs.rtt_us_median,
              theirs.rtt_us_mean);
  std::printf("throughput ratio (ours/socat): %.2f\n", ours.mb_per_s / theirs.mb_per_s);
  std::printf("RTT ratio (ours/socat, median): %.2f\n", ours.rtt_us_median / theirs.rtt_us_median);
  return 0;
}
