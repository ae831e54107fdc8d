// One imported device on the host side: the opened device with the interfaces claimed and the
// endpoints resolved so far (kept until the session ends), and the URBs in flight on it.
//
// Every URB is started as it arrives and answered when it completes, in completion order, so
// any number may wait on an endpoint at once (an idle interrupt IN does not hold up the rest).
// Bulk and interrupt URBs wait as long as the device takes; control URBs are bounded, so that a
// device that never answers does not keep one forever. Only an unlink or the end of the session
// cancels a URB. The standard requests that change the device's state (configuration,
// alternate setting, endpoint halt) go through the access layer's own calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/usb_access.h"
#include "usbip/usbip_records.h"
#include "usbip/usbip_reply_sink.h"

namespace mero::usb::usbip {

// The URB status of a transfer outcome.
int32_t urb_status(const std::optional<UsbError>& error);

struct UsbipSessionLimits {
  std::size_t max_in_flight = 256;              // URBs started and not yet answered
  std::size_t max_in_flight_bytes = 64u << 20;  // their buffers together
  std::chrono::milliseconds control_timeout{30000};
};

class UsbipDeviceSession {
 public:
  UsbipDeviceSession(std::unique_ptr<UsbDeviceHandle> device, UsbipReplySink& replies, UsbipSessionLimits limits = {});
  // Cancels what is in flight, waits for it, and gives back the endpoints and interfaces.
  ~UsbipDeviceSession();
  UsbipDeviceSession(const UsbipDeviceSession&) = delete;
  UsbipDeviceSession& operator=(const UsbipDeviceSession&) = delete;

  // Starts a CMD_SUBMIT (or answers it at once when it cannot start). out: its OUT data.
  void submit(const UrbHeader& urb, std::vector<uint8_t> out);
  // Answers a CMD_SUBMIT with this status without touching the device.
  void refuse(const UrbHeader& urb, int32_t status);
  // A CMD_UNLINK: a URB still in flight is cancelled and answered by RET_UNLINK -104 alone; one
  // already answered (or never seen) gets RET_UNLINK 0.
  void unlink(const UrbHeader& urb);

  // Whether a URB with a buffer of this size may start now; waits up to wait for room.
  bool wait_for_room(std::size_t bytes, std::chrono::milliseconds wait);
  std::size_t in_flight() const;
  // True once the device has gone (a transfer or request said so, or probe() found it gone).
  bool device_gone() const;
  // Asks the device whether it is still there (for idle times, when no transfer would tell).
  void probe();
  // Cancels every URB in flight and waits until each has completed.
  void cancel_all();

 private:
  struct InFlight {
    uint32_t seqnum = 0;
    bool is_in = false;
    std::vector<uint8_t> buffer;  // IN: the RET_SUBMIT being built (header room + data); OUT: the data
    std::size_t size = 0;         // counted against the byte limit
    std::shared_ptr<UsbAsyncTransfer> transfer;
    std::optional<uint32_t> unlinked_by;  // seqnum of the CMD_UNLINK that cancelled it
  };

  void answer(uint32_t seqnum, int32_t status, uint32_t actual_length);  // lock held
  void start(const UrbHeader& urb, UsbAsyncRequest request, std::vector<uint8_t> buffer, std::size_t size);
  void completed(uint64_t id, const UsbTransferResult& result);
  void control(const UrbHeader& urb, std::vector<uint8_t> out);
  void bulk_or_interrupt(const UrbHeader& urb, std::vector<uint8_t> out);
  // The standard requests kept in step with the access layer; false when setup is not one.
  bool standard_request(const UrbHeader& urb, const SetupPacket& setup);
  int32_t get_or_claim(uint8_t interface_number);
  std::optional<UsbConfiguration> active_configuration();
  // The endpoint in the current alternate setting of its interface, and that interface.
  const UsbEndpointDescriptor* find_endpoint(const UsbConfiguration& config, uint8_t address, uint8_t& number) const;
  void release_all();
  void note_gone(const std::optional<UsbError>& error);

  std::unique_ptr<UsbDeviceHandle> device_;
  UsbipReplySink& replies_;
  UsbipSessionLimits limits_;

  // Used on the reading thread only.
  std::map<uint8_t, bool> interfaces_;          // claimed interface numbers
  std::map<uint8_t, uint8_t> alternate_;        // interface -> alternate setting chosen by the peer
  std::map<uint8_t, std::pair<UsbEndpointType, uint8_t>> endpoints_;  // address -> type, interface

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint64_t, InFlight> in_flight_;
  uint64_t next_id_ = 1;
  std::size_t in_flight_bytes_ = 0;
  bool gone_ = false;
};

}  // namespace mero::usb::usbip
