// The bridge registry: replacing, unbinding, stopping, dispatch by mode and role, and the
// attach-tool probe behind "vhciAvailable" and the capabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "mero_usb/manager/attach_tool.h"
#include "mero_usb/manager/bridge_manager.h"
#include "mero_usb/manager/server_status_sink.h"
#include "mero_usb/manager/usb_messages.h"
#include "relay_test_support.h"
#include "support/log_capture.h"

// GCC 12 at -O3 (the Release build) takes the strings inside the attach-tool case table below for
// possibly uninitialised when it tears the table down: a false report of its flow analysis.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace mero::usb {
namespace {

using namespace std::chrono_literals;

// Collects every status the bridges report and lets the test block until one with a given detail
// has arrived. The sink captures this, so the log must outlive every bridge reporting through it;
// each test calls stop_all before its log goes out of scope.
class StatusLog {
 public:
  StatusSink sink() {
    // Bridges report from their own threads, so each push is taken under the lock and wakes any
    // waiter.
    return [this](const BridgeStatus& s) {
      std::lock_guard lock(lock_);
      statuses_.push_back(s);
      changed_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so the caller can scan it while bridges keep reporting.
  std::vector<BridgeStatus> all() const {
    std::lock_guard lock(lock_);
    return statuses_;
  }
  // Waits for a status whose detail is detail.
  bool wait_for(const std::string& detail, std::chrono::milliseconds limit = 5s) {
    return wait_until([&](const std::string& seen) { return seen == detail; }, limit);
  }
  // Checks every status seen so far, not only new ones, so a status reported before the call still
  // counts. Returns false once limit passes without a match.
  bool wait_until(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& s : statuses_) {
        if (wanted(s.detail)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<BridgeStatus> statuses_;
};

// A bridge that reports "active {deviceId}", runs until stopped, lingers a little, counts
// itself as ended and reports "stopped {deviceId}".
struct TestKinds {
  // Atomic because bridge threads add to it while the test thread reads it.
  std::atomic<int> ended{0};
  // Delay between seeing the stop and counting itself as ended, so a caller that returns before
  // the workers finish would see a count that is too low.
  std::chrono::milliseconds linger{0};

  BridgeWorker worker() {
    return [this](const BridgeContext& b) {
      b.report("active", "active " + b.params.device_id);
      while (!b.stopping()) std::this_thread::sleep_for(2ms);
      std::this_thread::sleep_for(linger);
      ended.fetch_add(1);
      b.report("stopped", "stopped " + b.params.device_id);
    };
  }
};

// A locator that finds no attach tool: neither known path exists and the search runs but exits
// with 1 and prints nothing, the same as the "not on the search path" case in the table below.
AttachToolLocator no_tool() {
  AttachToolLocator l;
  l.known_paths = {"/known/a", "/known/b"};
  l.exists = [](const std::string&) { return false; };
  l.search = [] { return ToolSearchRun{true, 1, ""}; };
  return l;
}

UsbBindParams request(const std::string& id, const std::string& mode, const std::string& role,
                      const std::string& device = "dev") {
  UsbBindParams p;
  p.bridge_id = id;
  p.mode = mode;
  p.role = role;
  p.device_id = device;
  p.relay_host = "127.0.0.1";
  p.relay_port = 1;
  p.token = "t";
  return p;
}

// Registers only two pairs, raw/client and usbip/host, both running the TestKinds worker; any
// other mode and role pair is unknown to this manager.
BridgeManagerConfig config_with(TestKinds& kinds, AttachToolLocator locator = no_tool()) {
  BridgeManagerConfig c;
  c.kinds = {{"raw", "client", kinds.worker()}, {"usbip", "host", kinds.worker()}};
  c.attach_tool = std::move(locator);
  return c;
}

TEST(BridgeManager, BindingTheSameIdAgainReplacesTheBridge) {
  TestKinds kinds;
  BridgeManager manager(config_with(kinds));
  StatusLog log;
  manager.bind(request("b1", "raw", "client", "first"), log.sink());
  ASSERT_TRUE(log.wait_for("active first"));
  // Same id with another device: the first bridge must be stopped and the second started, while
  // bridge_ids still holds the one id and exactly one worker has ended.
  manager.bind(request("b1", "raw", "client", "second"), log.sink());
  ASSERT_TRUE(log.wait_for("stopped first"));
  ASSERT_TRUE(log.wait_for("active second"));
  EXPECT_EQ(manager.bridge_ids(), std::vector<std::string>{"b1"});
  EXPECT_EQ(kinds.ended.load(), 1);

  manager.unbind("b1");
  ASSERT_TRUE(log.wait_for("stopped second"));
  EXPECT_TRUE(manager.bridge_ids().empty());
  // Unbinding does not wait for the worker, so the second count is only certain after stop_all.
  manager.stop_all();
  EXPECT_EQ(kinds.ended.load(), 2);
}

// The port of "tcp://127.0.0.1:{}" (raw and serial clients) or "127.0.0.1:{} (busid {})" (USB/IP).
uint16_t endpoint_port(const BridgeStatus& status) {
  const std::string endpoint = status.local_endpoint.value_or("");
  const auto at = endpoint.find("127.0.0.1:");
  EXPECT_NE(at, std::string::npos) << endpoint;
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(endpoint.substr(at + std::string_view("127.0.0.1:").size())));
}

TEST(BridgeManager, RebindingAClientBridgeKeepsItsLocalPort) {
  // The server re-sends its bind now and then; a printer set up for the bridge's port must keep
  // working, so the new bridge waits for the old one's listener instead of taking another port.
  for (const std::string mode : {"raw", "Serial", "usbip"}) {
    SCOPED_TRACE(mode);
    uint16_t port = 0;
    {
      // Binds port 0 so the system picks a free port, then closes the listener at the end of the
      // block so the bridge can take that port.
      auto probe = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
      ASSERT_TRUE(probe.ok());
      port = probe->local_addr()->port();
    }
    BridgeManager manager;
    // The shared test_support log, not the StatusLog above, because this manager uses its default
    // kinds.
    test_support::StatusLog log;
    UsbBindParams params = request("b1", mode, "client");
    params.local_port = port;
    for (int bind = 0; bind < 3; ++bind) {
      manager.bind(params, log.sink());
      std::optional<BridgeStatus> active;
      // Bind number n is active once n + 1 "active" statuses exist; polls every 10 ms for up to
      // 500 tries, about 5 s, and takes the newest status as that bridge's.
      for (int waited = 0; waited < 500 && !active; ++waited) {
        const auto all = log.all();
        if (static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.state == "active"; })) ==
            bind + 1) {
          active = all.back();
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
      ASSERT_TRUE(active.has_value()) << "bind " << bind;
      EXPECT_EQ(endpoint_port(*active), port) << "bind " << bind;
    }
    manager.stop_all();
  }
}

TEST(BridgeManager, AStoppedBridgeReportsNothingMore) {
  // A local program's relay connection is still being made when the bridge stops; its failure
  // comes afterwards and must not reach the server, which would blame the next bridge of that id.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The relay answers only after the test releases it, and then by closing the connection, so the
  // bridge's relay connect fails only after the bridge has been unbound.
  test_support::ScriptedRelay relay([released](net::TcpStream& connection, const std::string&) {
    released.wait();
    connection.shutdown(net::TcpStream::Shutdown::Both);  // no "OK": the relay connect fails
  });
  BridgeManager manager;
  test_support::StatusLog log;
  UsbBindParams params = request("b1", "raw", "client");
  params.relay_port = relay.port();
  params.local_port = 0;
  manager.bind(params, log.sink());
  const auto active = log.wait_state("active");
  ASSERT_TRUE(active.has_value());
  auto app = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, endpoint_port(*active)));
  ASSERT_TRUE(app.ok());
  // Waits until the relay has received the connection's first line, so the relay connection is in
  // progress before the unbind.
  ASSERT_TRUE(relay.wait_lines(1));

  manager.unbind("b1");
  ASSERT_TRUE(log.wait_state("stopped").has_value());
  release.set_value();
  // The local program's connection closes with no data once the relay connect fails.
  EXPECT_EQ(test_support::read_to_end(*app), "");  // the connection thread has given up
  manager.stop_all();
  const auto all = log.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().state, "stopped");
  // The failure that came after the stop must not have produced an "error" status, and "stopped"
  // stays the last report.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.state == "error"; }), 0);
}

TEST(BridgeManager, DispatchIgnoresAsciiCaseAndWarnsOnUnknownPairs) {
  test::LogCapture capture;
  TestKinds kinds;
  BridgeManager manager(config_with(kinds));
  StatusLog log;
  // Mode and role match ignoring ASCII case; "usb"/"HOST" and "raw"/"server" match no registered
  // pair, get a warning and start nothing.
  manager.bind(request("b1", "USBIP", "Host", "x"), log.sink());
  manager.bind(request("b2", "usb", "HOST"), log.sink());
  manager.bind(request("b3", "raw", "server"), log.sink());
  ASSERT_TRUE(log.wait_for("active x"));
  manager.stop_all();

  for (const auto& s : log.all()) {
    EXPECT_EQ(s.bridge_id, "b1");
    EXPECT_EQ(s.role, "Host");  // as sent, not lower-cased
  }
  EXPECT_TRUE(capture.contains("WARN  mero_usb::manager] Unknown usb_bind mode/role: usb/host"));
  EXPECT_TRUE(capture.contains("Unknown usb_bind mode/role: raw/server"));
}

TEST(BridgeManager, UnbindReturnsAtOnceAndIgnoresUnknownIds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> worker_ended{false};
  BridgeManagerConfig config;
  config.attach_tool = no_tool();
  // A worker that ignores the stop flag and reports nothing, blocking until the test releases it.
  config.kinds = {{"raw", "client", [&](const BridgeContext&) {
                     released.wait();  // a bridge slow to notice its stop flag
                     worker_ended = true;
                   }}};
  BridgeManager manager(std::move(config));
  StatusLog log;
  manager.bind(request("b1", "raw", "client"), log.sink());

  // Unbinding runs on another thread so that a blocking unbind shows up as a timeout instead of
  // hanging the test.
  auto unbinding = std::async(std::launch::async, [&] {
    manager.unbind("never-bound");
    manager.unbind("b1");
  });
  EXPECT_EQ(unbinding.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(worker_ended.load());
  EXPECT_TRUE(manager.bridge_ids().empty());

  release.set_value();
  manager.stop_all();  // also waits for bridges already unbound
  EXPECT_TRUE(worker_ended.load());
  // This worker never reports, so no status may appear at all.
  EXPECT_TRUE(log.all().empty());
}

TEST(BridgeManager, StopAllStopsEveryBridgeAndWaitsForIt) {
  TestKinds kinds;
  kinds.linger = 30ms;
  BridgeManager manager(config_with(kinds));
  StatusLog log;
  for (const char* id : {"a", "b", "c"}) manager.bind(request(id, "raw", "client", id), log.sink());
  // Four workers in all: the replaced "a" is stopped but lingers 30 ms, and stop_all must wait for
  // it as well as for the three still bound.
  manager.bind(request("a", "raw", "client", "a2"), log.sink());  // "a" replaced: still running a while
  for (const char* d : {"active a2", "active b", "active c"}) ASSERT_TRUE(log.wait_for(d));

  manager.stop_all();
  EXPECT_EQ(kinds.ended.load(), 4);
  EXPECT_TRUE(manager.bridge_ids().empty());
  const auto statuses = log.all();
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](const auto& s) { return s.state == "stopped"; }), 4);
}

TEST(BridgeManager, CapabilitiesAndStatusesFollowTheAttachTool) {
  const std::vector<std::string> six = {"usbip-host", "serial-host", "raw-host", "raw-client", "serial-tcp-client",
                                        "usbip-proxy-client"};
  TestKinds kinds;
  {
    BridgeManager manager(config_with(kinds));
    EXPECT_EQ(manager.usb_capabilities(), six);
    StatusLog log;
    manager.bind(request("b", "raw", "client", "x"), log.sink());
    ASSERT_TRUE(log.wait_for("active x"));
    manager.stop_all();
    for (const auto& s : log.all()) EXPECT_FALSE(s.vhci_available);
  }

  // The tool appears while the bridge runs: the next report says so.
  auto installed = std::make_shared<std::atomic<bool>>(false);
  AttachToolLocator locator = no_tool();
  locator.search = [installed] {
    return *installed ? ToolSearchRun{true, 0, "/usr/sbin/usbip\n"} : ToolSearchRun{true, 1, ""};
  };
  BridgeManager manager(config_with(kinds, locator));
  StatusLog log;
  manager.bind(request("b", "raw", "client", "y"), log.sink());
  ASSERT_TRUE(log.wait_for("active y"));
  *installed = true;
  auto with_tool = six;
  with_tool.push_back("windows-vhci");
  // The capability list is worked out again on each call, so the tool now found adds
  // "windows-vhci" after the six.
  EXPECT_EQ(manager.usb_capabilities(), with_tool);
  manager.stop_all();
  const auto statuses = log.all();
  // Two reports: "active" made before the tool was found and "stopped" made after, each with its
  // own probe result.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(statuses[0].vhci_available);
  EXPECT_TRUE(statuses[1].vhci_available);
}

// Without configured kinds the manager uses its built-in host bridges, which report an error for a
// device or port that does not exist.
TEST(BridgeManager, TheDefaultKindsRunTheHostBridges) {
  BridgeManagerConfig config;
  config.attach_tool = no_tool();
  BridgeManager manager(std::move(config));
  StatusLog log;
  manager.bind(request("h", "RAW", "Host", "99-99"), log.sink());
  ASSERT_TRUE(log.wait_for("USB device 99-99 not found"));
  UsbBindParams serial = request("s", "serial", "host", "99-99");
#ifdef _WIN32
  const std::string missing_port = "COM250";
#else
  const std::string missing_port = "/dev/mero-no-such-port";
#endif
  serial.serial_port = missing_port;
  manager.bind(serial, log.sink());
  const std::string opening = "Failed to open serial port " + missing_port + " (115200 baud): ";
  // Only the two ends are fixed; the system's message in between differs by platform.
  ASSERT_TRUE(log.wait_until([&](const std::string& detail) {
    return detail.starts_with(opening) && detail.ends_with("(os error 2)");  // the system's own text between
  }));
  manager.stop_all();
  // Exactly two statuses: each host bridge reports its error once and nothing else.
  ASSERT_EQ(log.all().size(), 2u);
  EXPECT_EQ(log.all()[0].state, "error");
  EXPECT_EQ(log.all()[1].state, "error");
}

std::string where_fixture() {
  // Read in binary mode so the recorded output keeps its line endings, as the search would return
  // them.
  std::ifstream in(MERO_WHERE_USBIP_FIXTURE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AttachTool, KnownPathsFirstThenTheFirstSearchLine) {
  const std::string recorded = where_fixture();
  ASSERT_FALSE(recorded.empty());
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    ToolSearchRun search;
    std::optional<std::string> found;
    bool present;
  };
  // Known paths are checked in their own order, a before b, ahead of any search; otherwise the
  // first line of a search that exited with 0 is used, trimmed of spaces and CR. A blank first
  // line finds no path, yet the tool still counts as present.
  const std::vector<Case> cases = {
      {"second known path", {"/known/b"}, {true, 0, "/elsewhere\n"}, "/known/b", true},
      {"both known paths", {"/known/b", "/known/a"}, {true, 1, ""}, "/known/a", true},
      {"recorded search output", {}, {true, 0, recorded}, "C:\\Program Files\\usbip-win2\\usbip.exe", true},
      {"search output padded", {}, {true, 0, "  /opt/usbip \r\n/other\n"}, "/opt/usbip", true},
      {"not on the search path", {}, {true, 1, "INFO: Could not find files\r\n"}, std::nullopt, false},
      {"search could not run", {}, {false, -1, ""}, std::nullopt, false},
      {"blank search output", {}, {true, 0, " \r\n/late\n"}, std::nullopt, true},
#ifndef _WIN32
      // (Windows reads a tool's output in the console's OEM code page, where every byte is a
      // character.)
      {"invalid UTF-8", {}, {true, 0, "C:\\T\xffols\\usbip.exe\r\n"}, "C:\\T\xef\xbf\xbdols\\usbip.exe", true},
#endif
  };
  for (const auto& c : cases) {
    AttachToolLocator l;
    l.known_paths = {"/known/a", "/known/b"};
    // Captures c by reference; safe only because both lambdas are used within this iteration.
    l.exists = [&](const std::string& p) { return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end(); };
    l.search = [&] { return c.search; };
    EXPECT_EQ(find_attach_tool(l), c.found) << c.name;
    EXPECT_EQ(attach_tool_present(l), c.present) << c.name;
  }
}

TEST(ServerStatusSink, WritesOneJsonFrameAndDropsFailures) {
  auto pair = net::stream_pair();
  ASSERT_TRUE(pair.ok());
  auto [ours, theirs] = std::move(pair).value();
  auto writer = std::make_shared<ServerWriter>(std::move(ours));
  StatusSink sink = server_status_sink(writer);
  const BridgeStatus status{"b", "client", "active", "up", "tcp://127.0.0.1:1", 1, 2, false};
  sink(status);

  const std::string text = usb_status_message(status);
  // A frame is one type byte (0), a four-byte big-endian length and the JSON text, so 5 bytes come
  // before the text.
  std::vector<uint8_t> frame(5 + text.size());
  size_t got = 0;
  // Reads until the whole frame has arrived, since one read may return only part of it.
  while (got < frame.size()) {
    auto n = theirs.read_some(std::span(frame).subspan(got));
    ASSERT_TRUE(n.ok() && *n > 0);
    got += *n;
  }
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ((frame[1] << 24) | (frame[2] << 16) | (frame[3] << 8) | frame[4], static_cast<int>(text.size()));
  EXPECT_EQ(std::string(frame.begin() + 5, frame.end()), text);

  // With the other end closed, the sink must drop each status without throwing; the test passes if
  // both calls return.
  theirs.close();
  sink(status);  // the connection is gone: dropped without a fuss
  sink(status);
}

}  // namespace
}  // namespace mero::usb
