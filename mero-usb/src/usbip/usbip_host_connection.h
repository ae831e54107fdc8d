// The server side of the USB/IP protocol on one connection of the usbip-host bridge: device list
// and import requests, then the imported device's URBs until the peer detaches, the device is
// unplugged or the bridge stops. It reads from a UsbipInput and answers through a UsbipReplySink,
// so it runs the same over a relay connection and over bytes in memory.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "mero_usb/manager/bridge_context.h"
#include "mero_usb/platform/usb_access.h"
#include "mero_usb/usbip/usbip_device_session.h"
#include "mero_usb/usbip/usbip_reply_sink.h"

namespace mero::usb::usbip {

class UsbipInput {
 public:
  enum class Read { Done, Wait, Ended };
  virtual ~UsbipInput() = default;
  // Fills out completely (Done); Wait when the receive time-out passed first (the part already
  // received is kept for the next call); Ended when the stream ended or failed.
  virtual Read read_exact(std::span<uint8_t> out) = 0;
  // Why the stream ended (for the log).
  virtual std::string end_reason() const = 0;
  // Looks without waiting whether the stream has ended meanwhile; bytes that came instead are
  // kept for the next reads. Lets a reader that holds off reading notice a peer that left.
  virtual bool ended_meanwhile() { return false; }
};

// What a local client of the proxy asked first: a device list (answered by the proxy), an
// import (its 40 bytes go on to the remote host), or nothing it serves (the connection closes:
// too slow, another version, another request).
struct LocalRequest {
  enum class Kind { Close, DeviceList, Import };
  Kind kind = Kind::Close;
  std::array<uint8_t, OP_HEADER_SIZE + BUSID_SIZE> bytes{};
};
LocalRequest read_local_request(UsbipInput& in);

struct UsbipHostLimits {
  UsbipSessionLimits session;
  std::chrono::milliseconds retry_pause{2000};   // after a refused import
  std::chrono::milliseconds probe_every{1000};   // idle look at whether the device is still there
  std::size_t max_unsent_bytes = 16u << 20;      // answers waiting to be written before reading stops
  std::chrono::milliseconds room_poll{200};      // while reading stops: looks at the stop flag and the peer
};

enum class UsbipConnectionEnd { PeerLeft, DeviceGone, Stopped };

class UsbipHostConnection {
 public:
  UsbipHostConnection(const BridgeContext& bridge, UsbAccess& usb, UsbipInput& in, UsbipReplySink& out,
                      const UsbipHostLimits& limits)
      : bridge_(bridge), usb_(usb), in_(in), out_(out), limits_(limits) {}

  UsbipConnectionEnd serve();

 private:
  // Reads exactly out.size() bytes; receive time-outs only repeat the wait (and give the session
  // its idle look at the device), until the bridge is stopped or the device has gone.
  bool read(std::span<uint8_t> out);
  bool skip(uint64_t n);
  void send(std::vector<uint8_t> bytes);
  std::optional<UsbDeviceRef> find_device() const;
  void answer_devlist();
  // True when a session ran (the connection is then done with).
  bool answer_import();
  void run_urbs();
  bool submit(const UrbHeader& urb);
  // Polls room() (which waits a little itself) until it gives true; false when the bridge
  // stops, the connection breaks, the device goes or the peer leaves first.
  bool wait_until(const std::function<bool()>& room);

  const BridgeContext& bridge_;
  UsbAccess& usb_;
  UsbipInput& in_;
  UsbipReplySink& out_;
  const UsbipHostLimits& limits_;
  UsbipDeviceSession* session_ = nullptr;
  UsbipConnectionEnd ended_ = UsbipConnectionEnd::PeerLeft;
  std::chrono::steady_clock::time_point last_probe_{};
};

}  // namespace mero::usb::usbip
