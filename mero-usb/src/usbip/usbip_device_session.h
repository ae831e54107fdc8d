// One imported device on the host side: the opened device with the interfaces claimed and the
// endpoints resolved so far (kept until the session ends), and the URBs the peer has sent.
//
// Every URB is started as it arrives and answered when it completes, in completion order, so
// any number may wait on an endpoint at once (an idle interrupt IN does not hold up the rest).
// Past the in-flight limits a URB waits in a bounded backlog, started by the completion that
// makes room; the peer's commands are read on meanwhile, so an unlink is never held up behind
// a submit. Bulk and interrupt URBs wait as long as the device takes; control URBs are bounded,
// so that a device that never answers does not keep one forever. The standard requests that
// change the device's state (configuration, alternate setting, endpoint halt, port reset) go
// through the access layer's own calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mero_usb/platform/usb_access.h"
#include "mero_usb/usbip/usbip_records.h"
#include "mero_usb/usbip/usbip_reply_sink.h"

namespace mero::usb::usbip {

// The URB status of a transfer outcome, as the kernel's own USB/IP server gives it.
int32_t urb_status(const std::optional<UsbError>& error);

struct UsbipSessionLimits {
  std::size_t max_in_flight = 256;              // URBs started and not yet answered
  std::size_t max_in_flight_bytes = 64u << 20;  // their buffers together
  std::size_t max_backlog = 1024;               // URBs read and waiting for room to start
  std::size_t max_backlog_bytes = 16u << 20;    // their OUT data together
  std::chrono::milliseconds control_timeout{30000};
};

class UsbipDeviceSession {
 public:
  UsbipDeviceSession(std::unique_ptr<UsbDeviceHandle> device, UsbipReplySink& replies, UsbipSessionLimits limits = {});
  // Cancels what is in flight, waits for it, and gives back the endpoints and interfaces.
  ~UsbipDeviceSession();
  UsbipDeviceSession(const UsbipDeviceSession&) = delete;
  UsbipDeviceSession& operator=(const UsbipDeviceSession&) = delete;

  // Starts a CMD_SUBMIT, queues it behind the URBs waiting for room, or answers it at once when
  // it cannot start. out: its OUT data.
  void submit(const UrbHeader& urb, std::vector<uint8_t> out);
  // Answers a CMD_SUBMIT with this status without touching the device.
  void refuse(const UrbHeader& urb, int32_t status);
  // A CMD_UNLINK: a URB still in flight is cancelled and answered by RET_UNLINK -104 alone
  // (unless it completed with data first: RET_SUBMIT with the data, then RET_UNLINK 0); one
  // still waiting to start is dropped and answered RET_UNLINK -104; one already answered (or
  // never seen) gets RET_UNLINK 0.
  void unlink(const UrbHeader& urb);

  // Whether a submit with this much OUT data may be read into the backlog now; waits up to
  // wait for room.
  bool wait_for_backlog_room(std::size_t out_bytes, std::chrono::milliseconds wait);
  // URBs started or waiting to start.
  std::size_t in_flight() const;
  // The type of the endpoint as the device's active configuration gives it (reading thread).
  std::optional<UsbEndpointType> endpoint_type(uint8_t address);
  // True once the device has gone (a transfer or request said so, or probe() found it gone).
  bool device_gone() const;
  // Asks the device whether it is still there (for idle times, when no transfer would tell).
  void probe();
  // Cancels every URB and waits until each has completed.
  void cancel_all();

 private:
  struct Urb {
    uint32_t seqnum = 0;
    bool is_in = false;
    bool short_not_ok = false;
    UsbAsyncRequest request;      // data is set when it starts
    std::size_t length = 0;       // bytes the transfer moves at most
    std::vector<uint8_t> buffer;  // IN: the RET_SUBMIT being built (header room + data); OUT: the data
    std::optional<uint8_t> interface_number;  // of its endpoint (bulk and interrupt)
    bool started = false;
    std::shared_ptr<UsbAsyncTransfer> transfer;
    std::optional<uint32_t> unlinked_by;  // seqnum of the CMD_UNLINK that cancels it
    std::optional<int32_t> flushed;       // cancelled by this side: the status it is answered with
    bool retried = false;                 // refused for want of memory with nothing else in flight
    std::size_t memory() const { return is_in ? length : buffer.size(); }
  };
  using Cancels = std::vector<std::shared_ptr<UsbAsyncTransfer>>;

  void answer(uint32_t seqnum, int32_t status, uint32_t actual_length);  // lock held
  void enqueue(Urb urb);
  // Starts waiting URBs while there is room; one thread at a time. Lock held.
  void drain(std::unique_lock<std::mutex>& lock);
  bool room_for(const Urb& urb) const;  // lock held
  void completed(uint64_t id, const UsbTransferResult& result);
  void control(const UrbHeader& urb, std::vector<uint8_t> out);
  void bulk_or_interrupt(const UrbHeader& urb, std::vector<uint8_t> out);
  // The standard requests kept in step with the access layer; false when setup is not one.
  bool standard_request(const UrbHeader& urb, const SetupPacket& setup);
  // Drops the waiting URBs that match, cancels the started ones and waits for them; each is
  // answered with status (unless it completed first).
  void flush(const std::function<bool(const Urb&)>& which, int32_t status);
  int32_t get_or_claim(uint8_t interface_number);
  // The interface a control request goes through: the one it names, else one claimed already,
  // else the first of the active configuration that can be claimed.
  int32_t control_interface(const SetupPacket& setup, uint8_t& number);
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
  std::map<uint64_t, Urb> urbs_;  // started or waiting
  std::deque<uint64_t> backlog_;  // waiting to start, oldest first
  uint64_t next_id_ = 1;
  std::size_t started_ = 0;
  std::size_t started_bytes_ = 0;
  std::size_t backlog_bytes_ = 0;
  bool draining_ = false;
  bool gone_ = false;
};

}  // namespace mero::usb::usbip
