// The fake USB device the bridge tests drive: loopback, counts kept beside errors, faults on
// demand, and the claim rules of real systems (control and endpoints through a claimed interface).
#include <gtest/gtest.h>

#include <thread>

#include <condition_variable>
#include <map>

#include "mero_usb/fakes/fake_usb_access.h"
#include "support/fake_clock.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;

// Opens one fake loopback device through a FakeUsbAccess and keeps both the shared device and an
// open handle. The test then drives transfers through the handle and injects faults or reads logs
// through the device. No interface is claimed yet, so each test must claim the interfaces it
// needs.
struct Rig {
  Rig() {
    UsbDeviceFacts facts;
    facts.vendor_id = 0x1209;
    facts.product_id = 0x0001;
    device = access.add(fake_loopback_device(facts));
    auto opened = device->open();
    EXPECT_TRUE(opened.ok());
    handle = std::move(opened).value();
  }
  FakeUsbAccess access;
  std::shared_ptr<FakeUsbDevice> device;
  std::unique_ptr<UsbDeviceHandle> handle;
};

// With nothing claimed, both the bulk OUT transfer and the control transfer are refused. Reading
// the configuration needs no claim; it maps endpoint addresses to their interfaces.
TEST(FakeUsbDevice, EndpointsAndControlNeedTheirInterfaceClaimed) {
  Rig rig;
  std::vector<uint8_t> data(4, 7);
  auto r = rig.handle->transfer(FAKE_BULK_OUT, UsbEndpointType::Bulk, data, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, UsbErrorKind::NotFound);
  auto c = rig.handle->control_transfer(0, UsbControlSetup{0x80, 0, 0, 0}, data, std::nullopt);
  EXPECT_FALSE(c.ok());

  auto configs = rig.handle->configurations();
  ASSERT_TRUE(configs.ok());
  EXPECT_EQ(interface_of_endpoint(configs->at(0), FAKE_INTERRUPT_IN), 1);
  EXPECT_EQ(interface_of_endpoint(configs->at(0), FAKE_BULK_IN), 0);
  // 0x85 belongs to no interface of the loopback configuration, so the lookup gives nullopt rather
  // than some default interface.
  EXPECT_EQ(interface_of_endpoint(configs->at(0), 0x85), std::nullopt);
}

// After claiming interface 0, five bytes written to bulk OUT are looped back to bulk IN. The read
// buffer holds 512 bytes, so actual_length (5) is what shows how much came back, and only that
// prefix is compared.
TEST(FakeUsbDevice, BulkOutComesBackOnBulkInAndControlStoresAndFetches) {
  Rig rig;
  ASSERT_TRUE(rig.handle->claim_interface(0).ok());
  std::vector<uint8_t> out = {1, 2, 3, 4, 5};
  auto w = rig.handle->transfer(FAKE_BULK_OUT, UsbEndpointType::Bulk, out, 100ms);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.actual_length, 5u);
  std::vector<uint8_t> in(512);
  auto r = rig.handle->transfer(FAKE_BULK_IN, UsbEndpointType::Bulk, in, 100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 5), out);
  EXPECT_EQ(r.actual_length, 5u);

  std::vector<uint8_t> stored = {9, 8, 7};
  // 0x41 is a host-to-device vendor request to an interface and 0xC1 is its device-to-host twin.
  // The store keeps the three bytes and the fetch returns them, so actual_length is 3 although 64
  // bytes were offered.
  EXPECT_TRUE(rig.handle->control_transfer(0, UsbControlSetup{0x41, FAKE_VENDOR_STORE, 0, 0}, stored, std::nullopt).ok());
  std::vector<uint8_t> fetched(64);
  auto f = rig.handle->control_transfer(0, UsbControlSetup{0xC1, FAKE_VENDOR_FETCH, 0, 0}, fetched, std::nullopt);
  EXPECT_EQ(f.actual_length, 3u);
  // Both control transfers are logged in the order made, and the second entry records interface 0.
  EXPECT_EQ(rig.device->control_log().size(), 2u);
  EXPECT_EQ(rig.device->control_log()[1].interface_number, 0);
}

TEST(FakeUsbDevice, FaultsKeepTheCountOfWhatMovedBeforeThem) {
  Rig rig;
  ASSERT_TRUE(rig.handle->claim_interface(0).ok());
  std::vector<uint8_t> out(1000, 1);
  // Hang with 300 lets the device take 300 of the 1000 bytes and then hold the transfer until its
  // 20 ms timeout. The result carries Timeout together with actual_length 300, and exactly those
  // 300 bytes reached the OUT record.
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::Hang, 300);
  auto hung = rig.handle->transfer(FAKE_BULK_OUT, UsbEndpointType::Bulk, out, 20ms);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error->kind, UsbErrorKind::Timeout);
  EXPECT_EQ(hung.actual_length, 300u);
  EXPECT_EQ(rig.device->out_data(FAKE_BULK_OUT).size(), 300u);

  // Replacing the fault with a Stall after 10 bytes gives a Stall error that still reports the 10
  // bytes moved.
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::Stall, 10);
  auto stalled = rig.handle->transfer(FAKE_BULK_OUT, UsbEndpointType::Bulk, out, 20ms);
  EXPECT_EQ(stalled.error->kind, UsbErrorKind::Stall);
  EXPECT_EQ(stalled.actual_length, 10u);

  std::vector<uint8_t> in(64);
  // The 310 bytes the faulted writes delivered are not offered back on bulk IN, so this read ends
  // with Timeout.
  auto silent = rig.handle->transfer(FAKE_BULK_IN, UsbEndpointType::Bulk, in, 20ms);
  EXPECT_EQ(silent.error->kind, UsbErrorKind::Timeout);  // nothing queued past the loopback
}

TEST(FakeUsbDevice, PullingTheDeviceOutEndsPendingTransfers) {
  Rig rig;
  ASSERT_TRUE(rig.handle->claim_interface(0).ok());
  // Endpoint 0 is the control endpoint, so the control transfer below, which has no timeout
  // (nullopt), blocks until something else ends it.
  rig.device->set_fault(0, FakeFault::Hang);
  UsbTransferResult control;
  std::thread waiter([&] {
    std::vector<uint8_t> in(2);
    control = rig.handle->control_transfer(0, UsbControlSetup{0x80, 0, 0, 0}, in, std::nullopt);
  });
  // The sleep lets the waiter enter its transfer first, so the disconnect has to end a transfer
  // that is already waiting.
  std::this_thread::sleep_for(30ms);
  // disconnect wakes the pending control transfer with NoDevice. Afterwards a new bulk read fails
  // with NoDevice even with a 1 s timeout, and reopening the device fails.
  rig.device->disconnect();
  // Join before reading control, because the waiter thread writes it without a lock.
  waiter.join();
  EXPECT_EQ(control.error->kind, UsbErrorKind::NoDevice);
  std::vector<uint8_t> in(64);
  EXPECT_EQ(rig.handle->transfer(FAKE_BULK_IN, UsbEndpointType::Bulk, in, 1s).error->kind, UsbErrorKind::NoDevice);
  EXPECT_FALSE(rig.device->open().ok());
}

}  // namespace
}  // namespace mero::usb

namespace mero::usb {
namespace {

// Transfers started without waiting: completions in completion order, on the device's own
// thread or inline; IN transfers wait until data comes or they are cancelled.
struct AsyncRig {
  // The rig's FakeClock is given to the device, so timeouts and scripted delays move only when the
  // test advances it. Both interfaces are claimed so that bulk and interrupt endpoints can be
  // used.
  explicit AsyncRig(bool inline_completions) {
    UsbDeviceFacts facts;
    facts.vendor_id = 0x1209;
    auto spec = fake_loopback_device(facts);
    spec.inline_completions = inline_completions;
    spec.clock = &clock;
    device = access.add(spec);
    handle = std::move(device->open()).value();
    EXPECT_TRUE(handle->claim_interface(0).ok());
    EXPECT_TRUE(handle->claim_interface(1).ok());
  }
  // Starts a transfer whose outcome lands in results[tag].
  std::shared_ptr<UsbAsyncTransfer> start(int tag, UsbAsyncRequest r) {
    // The callback may run on the device's thread, so it records the tag's order and result under
    // mu and notifies. wait_for and the checks read these under the same mutex.
    auto started = handle->submit(r, [this, tag](const UsbTransferResult& result) {
      std::lock_guard guard(mu);
      order.push_back(tag);
      results[tag] = result;
      done.notify_all();
    });
    EXPECT_TRUE(started.ok());
    // A refused submit yields nullptr; callers may only use the pointer (for example to cancel)
    // after a successful start.
    return started ? *started : nullptr;
  }
  // Waits up to 2 s for at least n completions in total, whatever their tags, and returns false if
  // they do not arrive in time.
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return done.wait_for(l, 2s, [&] { return order.size() >= n; });
  }
  static UsbAsyncRequest bulk(uint8_t endpoint, std::span<uint8_t> data) {
    UsbAsyncRequest r;
    // The type is chosen by endpoint number: a low nibble of 2 gives Interrupt and anything else
    // gives Bulk, so 0x83 is Bulk and 0x82 would be Interrupt.
    r.type = (endpoint & 0x0F) == 2 ? UsbEndpointType::Interrupt : UsbEndpointType::Bulk;
    r.endpoint = endpoint;
    r.data = data;
    return r;
  }

  // clock is declared first, so it is destroyed last, after the device that holds a pointer to it.
  test::FakeClock clock;
  FakeUsbAccess access;
  std::shared_ptr<FakeUsbDevice> device;
  std::unique_ptr<UsbDeviceHandle> handle;
  std::mutex mu;
  std::condition_variable done;
  std::vector<int> order;
  std::map<int, UsbTransferResult> results;
};

TEST(FakeUsbDeviceAsync, TransfersCompleteInTheOrderTheDeviceFinishesThem) {
  // The same scenario runs once with completions on the device's thread and once inline.
  for (const bool inline_completions : {false, true}) {
    AsyncRig rig(inline_completions);
    std::vector<uint8_t> a(64), b(64), c(8), out = {1, 2, 3};
    rig.start(1, AsyncRig::bulk(FAKE_BULK_IN, a));         // waits for the loopback
    rig.start(2, AsyncRig::bulk(FAKE_INTERRUPT_IN, c));    // waits for a report
    rig.start(3, AsyncRig::bulk(FAKE_BULK_IN, b));         // waits behind the first
    // All three IN transfers are still waiting, since no data has come yet.
    EXPECT_EQ(rig.device->pending_transfers(), 3);
    // The 3-byte OUT completes, and its loopback completes transfer 1, the earliest bulk IN rather
    // than transfer 3. That makes two completions (tags 4 and 1) before the interrupt report is
    // queued.
    rig.start(4, AsyncRig::bulk(FAKE_BULK_OUT, out));      // feeds the first bulk IN
    ASSERT_TRUE(rig.wait_for(2));
    // A one-byte report completes the waiting interrupt transfer 2, which is the third completion.
    rig.device->queue_in(FAKE_INTERRUPT_IN, {7});
    ASSERT_TRUE(rig.wait_for(3));
    {
      std::lock_guard lock(rig.mu);
      EXPECT_EQ(rig.order.size(), 3u);
      EXPECT_EQ(rig.results[1].actual_length, 3u);
      EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 3), out);
      EXPECT_EQ(rig.results[2].actual_length, 1u);
      EXPECT_EQ(c[0], 7);
      EXPECT_TRUE(rig.results[4].ok());
    }
    // Only transfer 3 is left waiting, still queued behind the consumed loopback data.
    EXPECT_EQ(rig.device->pending_transfers(), 1);
    rig.device->disconnect();  // the last one ends with "no device"
    ASSERT_TRUE(rig.wait_for(4));
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(rig.results[3].error->kind, UsbErrorKind::NoDevice);
    // After the disconnect, new submissions are refused outright rather than queued.
    EXPECT_FALSE(rig.handle->submit(AsyncRig::bulk(FAKE_BULK_IN, b), [](const UsbTransferResult&) {}).ok());
  }
}

TEST(FakeUsbDeviceAsync, CancelTimeOutsAndScriptedSilences) {
  // Completions here are inline, so results can be read straight after each call without wait_for.
  AsyncRig rig(/*inline_completions=*/true);
  std::vector<uint8_t> in(64), control(8);
  auto waiting = rig.start(1, AsyncRig::bulk(FAKE_BULK_IN, in));
  // Cancelling completes the transfer at once with Cancelled; the second cancel adds no
  // completion, so order keeps its size of 1.
  waiting->cancel();
  EXPECT_EQ(rig.results[1].error->kind, UsbErrorKind::Cancelled);
  waiting->cancel();  // harmless once done
  EXPECT_EQ(rig.order.size(), 1u);

  // Hanging endpoint 0 with a 30 s timeout on the fake clock: after 29 s no result, and only after
  // the 30th second does the transfer time out. Each advance is followed by tick() so the device
  // re-examines its pending transfers against the clock.
  rig.device->set_fault(0, FakeFault::Hang);
  UsbAsyncRequest c;
  c.type = UsbEndpointType::Control;
  c.setup = UsbControlSetup{0xC1, FAKE_VENDOR_FETCH, 0, 0};
  c.data = control;
  c.timeout = 30s;
  rig.start(2, c);
  rig.clock.advance(29s);
  rig.device->tick();
  EXPECT_EQ(rig.results.count(2), 0u);
  rig.clock.advance(1s);
  rig.device->tick();
  EXPECT_EQ(rig.results[2].error->kind, UsbErrorKind::Timeout);

  // A claim is needed; so is an endpoint of the chosen alternate setting.
  EXPECT_EQ(rig.handle->submit(AsyncRig::bulk(0x83, in), [](const UsbTransferResult&) {}).error().kind,
            UsbErrorKind::NotFound);
  // Switching interface 0 to alternate setting 1 makes 0x83 usable, and the transfer started on it
  // stays pending.
  ASSERT_TRUE(rig.handle->set_alternate_setting(0, 1).ok());
  EXPECT_TRUE(rig.handle->submit(AsyncRig::bulk(0x83, in), [](const UsbTransferResult&) {}).ok());
  EXPECT_EQ(rig.handle->set_configuration(1).error().kind, UsbErrorKind::Busy);  // interfaces still claimed
  // The disconnect ends that pending 0x83 transfer, so nothing is left waiting when the rig is
  // destroyed.
  rig.device->disconnect();
}

TEST(FakeUsbDeviceAsync, AScriptedEndpointAnswersAfterItsSilence) {
  test::FakeClock clock;
  UsbDeviceFacts facts;
  auto spec = fake_loopback_device(facts);
  spec.clock = &clock;
  // The interrupt IN answers {1} at once and {2} 5000 ms later; the trailing true makes the script
  // start over, as the last read shows.
  spec.in_scripts[FAKE_INTERRUPT_IN] = FakeInScript{{{{1}, 0ms}, {{2}, 5000ms}}, true};
  FakeUsbAccess access;
  auto device = access.add(spec);
  auto handle = std::move(device->open()).value();
  ASSERT_TRUE(handle->claim_interface(1).ok());
  std::vector<uint8_t> in(8);
  // Waited-for reads see the script too: the first answer at once, the second after 5 s.
  EXPECT_EQ(handle->transfer(FAKE_INTERRUPT_IN, UsbEndpointType::Interrupt, in, 100ms).actual_length, 1u);
  // The main thread blocks in a 60 s read while this thread moves the fake clock by 5 s. The read
  // completes because of that clock move, not because of real time.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    clock.advance(5s);
  });
  auto second = handle->transfer(FAKE_INTERRUPT_IN, UsbEndpointType::Interrupt, in, 60s);
  later.join();
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(in[0], 2);
  // After {2}, the script wraps to its first entry, whose delay is 0 ms, so a 100 ms read gets {1}
  // at once.
  EXPECT_EQ(handle->transfer(FAKE_INTERRUPT_IN, UsbEndpointType::Interrupt, in, 100ms).actual_length, 1u);  // repeats
  EXPECT_EQ(in[0], 1);
}

}  // namespace
}  // namespace mero::usb
