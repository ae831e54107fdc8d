// The USB list watcher: what it sends and when, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>

#include "mero_usb/manager/usb_list_watcher.h"
#include "support/fake_clock.h"

namespace mero::usb {
namespace {

using std::chrono::milliseconds;

UsbDeviceInfo entry(const std::string& busid) {
  UsbDeviceInfo d;
  d.id = d.busid = busid;
  return d;
}

// Drives the watcher from the clock's sleep hook: the script gets the number of sleeps so far
// and may change the device list, the flags or the send result.
struct WatcherRig {
  test::FakeClock clock;
  std::atomic<bool> running{true};
  std::atomic<bool> refresh{false};
  std::vector<UsbDeviceInfo> devices;
  std::vector<std::string> sent;
  std::vector<size_t> sent_at_sleep;  // sleeps counted when each message went out
  bool send_ok = true;
  size_t sleeps = 0;

  void run(const std::function<void(size_t sleeps)>& script) {
    clock.on_sleep([&](milliseconds d) {
      EXPECT_EQ(d, milliseconds(500));
      script(++sleeps);
    });
    UsbListWatcherIo io;
    io.list = [&] { return devices; };
    io.send = [&](const std::string& text) {
      sent.push_back(text);
      sent_at_sleep.push_back(sleeps);
      return send_ok;
    };
    run_usb_list_watcher([&] { return running.load(); }, refresh, io, clock);
  }
};

TEST(UsbListWatcher, SendsAtOnceThenOnChangeOrRequest) {
  WatcherRig rig;
  rig.devices = {entry("1-1")};
  rig.run([&](size_t sleeps) {
    if (sleeps == 15) rig.devices.push_back(entry("1-2"));  // seen on the pass after sleep 20
    if (sleeps == 23) rig.refresh = true;                   // cuts the wait short
    if (sleeps == 40) rig.running = false;
  });
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.sent[0], R"({"usbList":[{"addr":0,"bcdDevice":0,"bus":0,"busid":"1-1","classCode":0,"className":"","driver":null,"id":"1-1","interfaces":[],"isHub":false,"modes":[],"pid":"","pidU16":0,"product":"","protocolCode":0,"serial":"","serialPort":null,"speed":"","speedCode":0,"subclassCode":0,"vendor":"","vid":"","vidU16":0}]})");
  EXPECT_EQ(rig.sent_at_sleep, (std::vector<size_t>{0, 20, 23}));
  EXPECT_NE(rig.sent[1], rig.sent[0]);
  EXPECT_EQ(rig.sent[2], rig.sent[1]);  // the same text again on request
  EXPECT_FALSE(rig.refresh.load());
  // 10 steps of 500 ms between passes; the request ended the third wait after 3 steps; the
  // cleared running flag ends the last one at once.
  EXPECT_EQ(rig.clock.sleeps().size(), 40u);
}

TEST(UsbListWatcher, EndsWhenASendFails) {
  WatcherRig rig;
  rig.send_ok = false;
  rig.run([&](size_t) { FAIL() << "no wait after a failed send"; });
  EXPECT_EQ(rig.sent.size(), 1u);
}

TEST(UsbListWatcher, EndsWithoutSendingWhenNotRunning) {
  WatcherRig rig;
  rig.running = false;
  rig.run([](size_t) {});
  EXPECT_TRUE(rig.sent.empty());
}

}  // namespace
}  // namespace mero::usb
