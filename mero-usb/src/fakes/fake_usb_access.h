// An in-memory USB device set for tests: devices with scripted facts and descriptors, claims
// that can be made to fail, endpoints whose IN data a test queues (or a script gives, after a
// silence) and whose OUT data it reads, OUT endpoints looped back to IN endpoints, and faults on
// demand (a stall, a transfer that hangs until its time-out, a device that is pulled out).
// Transfers run both ways the access layer offers: waited for, or started and completed later
// (on the device's own completion thread, or inline for tests that run without threads).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mero_usb/platform/usb_access.h"
#include "util/clock.h"

namespace mero::usb {

// Answers one control transfer: IN fills data, OUT reads it. The fake answers the standard
// GET_DESCRIPTOR (device, configuration, string) and GET_STATUS requests itself, from the facts
// and configurations; everything else comes here.
using FakeControlHandler = std::function<UsbTransferResult(const UsbControlSetup&, std::span<uint8_t>)>;

// What an IN endpoint answers when nothing is queued for it: each answer after the endpoint has
// been asked (a transfer waiting on it) for that long; then the next, or from the start again.
struct FakeInAnswer {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds after{0};
};
struct FakeInScript {
  std::vector<FakeInAnswer> answers;
  bool repeat = false;
};

// A control OUT request whose data the device then answers on an IN endpoint (a HID report
// that a test "tells" the device to send).
struct FakeControlFeed {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint8_t endpoint = 0;
};

struct FakeUsbDeviceSpec {
  UsbDeviceFacts facts;
  std::vector<UsbConfiguration> configurations;
  uint8_t active_configuration = 1;  // 0: the device cannot say (active_configuration() fails)
  std::optional<UsbError> open_error;
  int claim_failures = 0;  // claims that fail with Busy before one succeeds
  std::set<uint8_t> unclaimable;  // interfaces whose claims always fail with Busy (another driver's)
  // Answers control transfers that are not standard descriptor or status requests; without it
  // they stall.
  FakeControlHandler on_control;
  std::vector<FakeControlFeed> control_feeds;
  // OUT endpoint -> IN endpoint: every OUT transfer is queued for the IN endpoint as well.
  std::map<uint8_t, uint8_t> loopback;
  // IN endpoint -> what it answers by itself.
  std::map<uint8_t, FakeInScript> in_scripts;
  // OUT endpoint -> how long each OUT transfer stays unfinished (a device that is slow to take).
  std::map<uint8_t, std::chrono::milliseconds> out_delays;
  // Interface number -> class descriptors placed after its interface descriptor (HID, CDC).
  std::map<uint8_t, std::vector<uint8_t>> extra_descriptors;
  bool keep_out_data = true;  // false: OUT bytes are only counted (long benchmarks)
  // Bytes of bulk and interrupt buffers the system lets be in flight at once; a transfer past
  // it is refused with NoMemory (as Linux usbfs refuses past its memory limit).
  std::optional<std::size_t> transfer_memory;
  Clock* clock = nullptr;     // time of scripts, delays and time-outs; the system's when null
  // Completions run on the thread whose call finishes the transfer (submit, queue_in, cancel,
  // tick...) instead of the device's completion thread: tests and fuzzing without threads.
  bool inline_completions = false;
};

// What an endpoint (0: the control endpoint) does with its next transfers, until changed.
enum class FakeFault {
  None,
  Stall,  // moves up to after_bytes, then fails with Stall
  Hang,   // moves up to after_bytes, then waits out the time-out (a transfer without time-out
          // waits until it is cancelled, the fault is cleared or the device is pulled out)
};

// Endpoints of the ready-made test device.
inline constexpr uint8_t FAKE_BULK_OUT = 0x01;
inline constexpr uint8_t FAKE_BULK_IN = 0x81;
inline constexpr uint8_t FAKE_INTERRUPT_IN = 0x82;
// Its vendor control requests: OUT stores the data, IN gives the stored data back.
inline constexpr uint8_t FAKE_VENDOR_STORE = 0x02;
inline constexpr uint8_t FAKE_VENDOR_FETCH = 0x01;

// A ready-made test device with these facts: configuration 1 with interface 0 (vendor class,
// bulk OUT 0x01 looped back to bulk IN 0x81, 512-byte packets; alternate setting 1 has bulk IN
// 0x83 only) and interface 1 (HID, interrupt IN 0x82). Control requests: the standard ones the
// fake answers, and the vendor store/fetch pair above; others stall.
FakeUsbDeviceSpec fake_loopback_device(UsbDeviceFacts facts);

// One control transfer as the fake saw it.
struct FakeControlRecord {
  uint8_t interface_number = 0;
  UsbControlSetup setup;
  std::size_t length = 0;
};

class FakeUsbDevice final : public UsbDevice, public std::enable_shared_from_this<FakeUsbDevice> {
 public:
  explicit FakeUsbDevice(FakeUsbDeviceSpec spec);
  ~FakeUsbDevice() override;

  const UsbDeviceFacts& facts() const override { return spec_.facts; }
  UsbResult<std::unique_ptr<UsbDeviceHandle>> open() override;

  // Data the next IN transfers on endpoint return (one transfer takes at most one chunk).
  void queue_in(uint8_t endpoint, std::vector<uint8_t> bytes);
  // Everything written to the OUT endpoint so far (kept when the device description asks for it), and the count.
  std::vector<uint8_t> out_data(uint8_t endpoint) const;
  uint64_t out_bytes(uint8_t endpoint) const;
  // OUT transfers on the endpoint that were ended with a zero-length packet.
  int zero_packets(uint8_t endpoint) const;
  void set_fault(uint8_t endpoint, FakeFault fault, std::size_t after_bytes = 0);
  // The device is pulled out: open, claims and every transfer (pending ones too) give NoDevice.
  void disconnect();
  std::set<uint8_t> claimed() const;
  int open_handles() const;
  std::vector<FakeControlRecord> control_log() const;
  // Started transfers not yet completed.
  int pending_transfers() const;
  // The state the standard requests left: configuration, alternate settings, cleared halts.
  uint8_t configuration_value() const;
  uint8_t alternate_setting(uint8_t interface_number) const;
  std::vector<uint8_t> cleared_halts() const;
  int resets() const;
  // Looks at the clock: ends transfers whose time-out has passed and gives scripted answers
  // that are due. The completion thread does this by itself; inline tests call it.
  void tick();

 private:
  friend class FakeUsbHandle;
  friend class FakeAsyncTransfer;
  struct Fault {
    FakeFault kind = FakeFault::None;
    std::size_t after_bytes = 0;
  };
  struct Pending {
    uint64_t id = 0;
    UsbAsyncRequest request;
    UsbCompletion done;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::chrono::steady_clock::time_point> ready;  // a slow OUT finishes then
    std::size_t moved = 0;
  };
  using Finished = std::vector<std::pair<UsbCompletion, UsbTransferResult>>;

  Clock& clock() const { return spec_.clock != nullptr ? *spec_.clock : system_clock(); }
  Fault fault_of(uint8_t endpoint) const;                                  // lock held
  // Where an endpoint address is in the active configuration and alternate settings.
  struct EndpointPlace {
    const UsbInterfaceSetting* setting = nullptr;
    const UsbEndpointDescriptor* endpoint = nullptr;
  };
  EndpointPlace place_of(uint8_t address) const;                           // lock held
  const UsbEndpointDescriptor* endpoint_of(uint8_t address) const;        // lock held
  std::optional<uint8_t> interface_of(uint8_t endpoint) const;             // lock held
  void feed_in(uint8_t endpoint, std::vector<uint8_t> bytes, Finished& finished);  // lock held
  void feed_in_copy(uint8_t endpoint, std::span<const uint8_t> bytes, Finished& finished);  // lock held
  std::size_t take_in(uint8_t endpoint, std::span<uint8_t> data, std::size_t limit);  // lock held
  UsbTransferResult write_out(uint8_t endpoint, std::span<const uint8_t> data, std::size_t limit, bool zero_packet,
                              Finished& finished);  // lock held
  // Standard requests answered by the device itself; nothing when it is not one of them.
  std::optional<UsbTransferResult> standard_control(const UsbControlSetup& setup, std::span<uint8_t> data) const;
  UsbTransferResult run_control(const UsbControlSetup& setup, std::span<uint8_t> data);  // without the lock

  UsbResult<std::shared_ptr<UsbAsyncTransfer>> submit(const UsbAsyncRequest& request, UsbCompletion done);
  void cancel(uint64_t id);
  void service(Finished& finished);  // lock held: time-outs, scripts, slow OUTs
  void try_start_in(Pending& p, Finished& finished, bool& completed);  // lock held
  // Hands finished transfers to their completions (on the completion thread, or here for inline
  // completions, outside the lock); the lock is held again on return.
  void deliver(std::unique_lock<std::mutex>& lock, Finished& finished);
  // The same, leaving the lock let go: for callers that are done with it.
  void deliver_and_unlock(std::unique_lock<std::mutex>& lock, Finished& finished);
  void completion_loop();

  FakeUsbDeviceSpec spec_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> in_queues_;
  std::map<uint8_t, std::vector<uint8_t>> out_data_;
  std::map<uint8_t, uint64_t> out_bytes_;
  std::map<uint8_t, int> zero_packets_;
  std::map<uint8_t, Fault> faults_;
  std::vector<FakeControlRecord> control_log_;
  std::set<uint8_t> claimed_;
  std::map<uint8_t, uint8_t> alternate_;
  std::vector<uint8_t> cleared_halts_;
  int resets_ = 0;
  uint8_t configuration_ = 0;
  bool disconnected_ = false;
  int claim_failures_left_ = -1;  // taken from the device description on first claim
  int open_handles_ = 0;

  // Started transfers, oldest first; script positions and due times per IN endpoint.
  std::deque<Pending> pending_;
  uint64_t next_id_ = 1;
  struct ScriptState {
    std::size_t next = 0;
    std::optional<std::chrono::steady_clock::time_point> due;
  };
  std::map<uint8_t, ScriptState> scripts_;
  // Completions handed to the completion thread (when not inline).
  Finished outbox_;
  bool wake_ = false;  // the device's data changed: waiters are woken once the lock is let go
  bool quit_ = false;
  std::thread completer_;
};

class FakeUsbAccess final : public UsbAccess {
 public:
  std::shared_ptr<FakeUsbDevice> add(FakeUsbDeviceSpec spec);
  // Shorthand for a device described by its facts alone.
  std::shared_ptr<FakeUsbDevice> add(UsbDeviceFacts facts);
  void remove(const std::shared_ptr<FakeUsbDevice>& device);
  void fail_listing(std::optional<UsbError> error);
  std::vector<std::shared_ptr<FakeUsbDevice>> devices() const;
  // What transfer_memory_limit() reports.
  void limit_transfer_memory(std::optional<std::size_t> bytes);

  UsbResult<std::vector<UsbDeviceRef>> list_devices() override;
  std::optional<std::size_t> transfer_memory_limit() override;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeUsbDevice>> devices_;
  std::optional<UsbError> list_error_;
  std::optional<std::size_t> memory_limit_;
};

}  // namespace mero::usb
