// The fake USB device the bridge tests drive: loopback, counts kept beside errors, faults on
// demand, and the claim rules of real systems (control and endpoints through a claimed interface).
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake_usb_access.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(interface_of_endpoint(configs->at(0), 0x85), std::nullopt);
}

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
  EXPECT_TRUE(rig.handle->control_transfer(0, UsbControlSetup{0x41, FAKE_VENDOR_STORE, 0, 0}, stored, std::nullopt).ok());
  std::vector<uint8_t> fetched(64);
  auto f = rig.handle->control_transfer(0, UsbControlSetup{0xC1, FAKE_VENDOR_FETCH, 0, 0}, fetched, std::nullopt);
  EXPECT_EQ(f.actual_length, 3u);
  EXPECT_EQ(rig.device->control_log().size(), 2u);
  EXPECT_EQ(rig.device->control_log()[1].interface_number, 0);
}

TEST(FakeUsbDevice, FaultsKeepTheCountOfWhatMovedBeforeThem) {
  Rig rig;
  ASSERT_TRUE(rig.handle->claim_interface(0).ok());
  std::vector<uint8_t> out(1000, 1);
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::Hang, 300);
  auto hung = rig.handle->transfer(FAKE_BULK_OUT, UsbEndpointType::Bulk, out, 20ms);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error->kind, UsbErrorKind::Timeout);
  EXPECT_EQ(hung.actual_length, 300u);
  EXPECT_EQ(rig.device->out_data(FAKE_BULK_OUT).size(), 300u);

  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::Stall, 10);
  auto stalled = rig.handle->transfer(FAKE_BULK_OUT, UsbEndpointType::Bulk, out, 20ms);
  EXPECT_EQ(stalled.error->kind, UsbErrorKind::Stall);
  EXPECT_EQ(stalled.actual_length, 10u);

  std::vector<uint8_t> in(64);
  auto silent = rig.handle->transfer(FAKE_BULK_IN, UsbEndpointType::Bulk, in, 20ms);
  EXPECT_EQ(silent.error->kind, UsbErrorKind::Timeout);  // nothing queued past the loopback
}

TEST(FakeUsbDevice, PullingTheDeviceOutEndsPendingTransfers) {
  Rig rig;
  ASSERT_TRUE(rig.handle->claim_interface(0).ok());
  rig.device->set_fault(0, FakeFault::Hang);
  UsbTransferResult control;
  std::thread waiter([&] {
    std::vector<uint8_t> in(2);
    control = rig.handle->control_transfer(0, UsbControlSetup{0x80, 0, 0, 0}, in, std::nullopt);
  });
  std::this_thread::sleep_for(30ms);
  rig.device->disconnect();
  waiter.join();
  EXPECT_EQ(control.error->kind, UsbErrorKind::NoDevice);
  std::vector<uint8_t> in(64);
  EXPECT_EQ(rig.handle->transfer(FAKE_BULK_IN, UsbEndpointType::Bulk, in, 1s).error->kind, UsbErrorKind::NoDevice);
  EXPECT_FALSE(rig.device->open().ok());
}

}  // namespace
}  // namespace mero::usb
