/*
 * Serves USB/IP on one connection: op requests are answered as a device list or an import, and an
 * import opens the device and runs a UsbipDeviceSession over the URB commands that follow. The
 * session lasts until the bridge stops, the reply sink breaks, the device goes or a command cannot
 * be read. read() turns receive time-outs into idle probes of the device. wait_until() holds off
 * reading while answers pile up or the backlog is full. submit() takes or skips every byte of a
 * command so the stream stays in step.
 */
#include "mero_usb/usbip/usbip_host_connection.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/relay_client/host_relay.h"

namespace mero::usb::usbip {

// Anything but a complete read counts as Close, a Wait included. The bytes are kept whole so an
// import's header and busid can be passed on unchanged.
LocalRequest read_local_request(UsbipInput& in) {
  LocalRequest request;
  if (in.read_exact(std::span(request.bytes).first(OP_HEADER_SIZE)) != UsbipInput::Read::Done) return request;
  const OpHeader header = *parse_op_header(request.bytes);
  if (header.version != USBIP_VERSION) return request;
  if (header.code == OP_REQ_DEVLIST) {
    request.kind = LocalRequest::Kind::DeviceList;
  } else if (header.code == OP_REQ_IMPORT &&
             in.read_exact(std::span(request.bytes).subspan(OP_HEADER_SIZE)) == UsbipInput::Read::Done) {
    request.kind = LocalRequest::Kind::Import;
  }
  return request;
}

// A probe is made only when no URB is started or waiting, since a transfer reports a gone device
// by itself, and at most once per probe_every.
bool UsbipHostConnection::read(std::span<uint8_t> out) {
  while (true) {
    const auto r = in_.read_exact(out);
    if (r == UsbipInput::Read::Done) return true;
    if (r == UsbipInput::Read::Ended || bridge_.stopping()) return false;
    if (session_ != nullptr) {
      if (session_->device_gone()) return false;
      const auto now = bridge_.clock->now();
      if (now - last_probe_ >= limits_.probe_every && session_->in_flight() == 0) {
        last_probe_ = now;
        session_->probe();
        if (session_->device_gone()) return false;
      }
    }
  }
}

// Reads in chunks of at most 64 KiB. For example, n = 150000 reads 65536, 65536, then 18928. With
// n = 0 nothing is read and the result is true.
bool UsbipHostConnection::skip(uint64_t n) {
  std::vector<uint8_t> scratch(static_cast<std::size_t>(std::min<uint64_t>(n, 65536)));
  while (n > 0) {
    const auto step = static_cast<std::size_t>(std::min<uint64_t>(n, scratch.size()));
    if (!read(std::span(scratch.data(), step))) return false;
    n -= step;
  }
  return true;
}

void UsbipHostConnection::send(std::vector<uint8_t> bytes) { out_.send(std::move(bytes)); }

std::optional<UsbDeviceRef> UsbipHostConnection::find_device() const {
  return find_usb_device(usb_, bridge_.params.device_id, bridge_.params.vid_pid);
}

// After a session has run the connection is done and its end is returned. A refused import or a
// devlist answer leaves the loop reading the next request.
UsbipConnectionEnd UsbipHostConnection::serve() {
  while (!bridge_.stopping() && !out_.broken()) {
    std::array<uint8_t, OP_HEADER_SIZE> raw{};
    if (!read(raw)) {
      if (!bridge_.stopping()) {
        MERO_LOG_DEBUG(log::targets::USB_USBIP, "usbip host stream closed before request: {}", in_.end_reason());
      }
      break;
    }
    const OpHeader header = *parse_op_header(raw);
    // Only the 8-byte header has been taken, so the next request is read right after it.
    if (header.version != USBIP_VERSION) {
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host unsupported version 0x{:04x}", header.version);
      continue;
    }
    if (header.code == OP_REQ_DEVLIST) {
      answer_devlist();
    } else if (header.code == OP_REQ_IMPORT) {
      std::array<uint8_t, BUSID_SIZE> busid{};
      if (!read(busid)) break;
      bridge_.counters->rx.fetch_add(OP_HEADER_SIZE + BUSID_SIZE);
      if (answer_import()) return ended_;
    } else {
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host unexpected opcode 0x{:04x}", header.code);
    }
  }
  return bridge_.stopping() ? UsbipConnectionEnd::Stopped : UsbipConnectionEnd::PeerLeft;
}

void UsbipHostConnection::answer_devlist() {
  UsbDeviceInfo description = exported_description(bridge_.params);
  if (auto device = find_device()) apply_live_device(description, (*device)->facts(), bridge_.params.device_id);
  send(devlist_reply(description));
}

// A refused import sends the failure reply and pauses for retry_pause, then returns false so
// serve() goes on with the same connection.
bool UsbipHostConnection::answer_import() {
  const UsbBindParams& p = bridge_.params;
  const auto refuse = [&](std::string detail) {
    send(import_failed_reply());
    bridge_.report("error", std::move(detail));
    pause_unless_stopped(bridge_, limits_.retry_pause);
    return false;
  };
  auto device = find_device();
  if (!device) return refuse(fmt::format("USB device {} not found", p.device_id));
  auto opened = (*device)->open();
  if (!opened) return refuse(fmt::format("Failed to open USB device {}: {}", p.device_id, opened.error().message));

  UsbDeviceInfo description = exported_description(p);
  // Kept so the log can name the bound speed when the live device announces another one.
  const std::string bound_speed = description.speed;
  if (apply_live_device(description, (*device)->facts(), p.device_id) && p.usb_meta) {
    MERO_LOG_INFO(log::targets::USB_USBIP, "usbip host announces {} at the device's speed {}, not {} as bound",
                  p.device_id, description.speed, bound_speed);
  }
  send(import_reply(description));
  {
    UsbipSessionLimits session_limits = limits_.session;
    // The platform's transfer memory limit, when it gives one, caps the bytes in flight.
    if (const auto memory = usb_.transfer_memory_limit()) {
      session_limits.max_in_flight_bytes = std::min(session_limits.max_in_flight_bytes, *memory);
    }
    // The session lives only in this block. session_ points at it while it is alive and is cleared
    // before its destructor runs, so read() and wait_until() see it only during run_urbs().
    UsbipDeviceSession session(std::move(opened).value(), out_, session_limits);
    session_ = &session;
    last_probe_ = bridge_.clock->now();
    bridge_.report("active", fmt::format("USB/IP exporting {} ({}:{})", description.product, description.vid, description.pid),
                   fmt::format("busid {}", description.busid));
    run_urbs();
    // Read before cancel_all() so that it tells what ended the URB loop.
    const bool gone = session.device_gone();
    session.cancel_all();
    session_ = nullptr;
    // A stopping bridge takes precedence over an unplugged device.
    if (bridge_.stopping()) {
      ended_ = UsbipConnectionEnd::Stopped;
    } else if (gone) {
      ended_ = UsbipConnectionEnd::DeviceGone;
      MERO_LOG_INFO(log::targets::USB_USBIP, "usbip host device {} was unplugged; the session ends", p.device_id);
      bridge_.report("waiting", "USB/IP device unplugged — waiting for next attach");
    } else {
      ended_ = UsbipConnectionEnd::PeerLeft;
      bridge_.report("waiting", "USB/IP peer detached — waiting for next attach");
    }
  }  // the session gives back its endpoints, interfaces and the device here
  return true;
}

// room() itself waits up to room_poll, so each pass blocks briefly rather than spinning. session_
// is dereferenced, so this runs only during a session.
bool UsbipHostConnection::wait_until(const std::function<bool()>& room) {
  while (!room()) {
    if (bridge_.stopping() || out_.broken() || session_->device_gone() || in_.ended_meanwhile()) return false;
  }
  return true;
}

void UsbipHostConnection::run_urbs() {
  while (!bridge_.stopping() && !out_.broken() && !session_->device_gone()) {
    // Every command may add an answer: reading stops while the peer is slow to take them.
    if (!wait_until([&] { return out_.wait_below(limits_.max_unsent_bytes, limits_.room_poll); })) return;
    std::array<uint8_t, URB_HEADER_SIZE> raw{};
    if (!read(raw)) return;
    bridge_.counters->rx.fetch_add(URB_HEADER_SIZE);
    const UrbHeader urb = *parse_urb_header(raw);
    if (urb.command == USBIP_CMD_SUBMIT) {
      if (!submit(urb)) return;
    } else if (urb.command == USBIP_CMD_UNLINK) {
      session_->unlink(urb);
    } else {
      // The stream is out of step: nothing after this can be read right.
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host unknown URB cmd {}", urb.command);
      return;
    }
  }
}

// Endpoint number 0 is control. The limit for control OUT data is MAX_CONTROL_DATA; control IN and
// the other endpoints use MAX_URB_DATA.
bool UsbipHostConnection::submit(const UrbHeader& urb) {
  const uint32_t length = urb.transfer_buffer_length;
  const bool control = (urb.ep & 0x0F) == 0;
  const uint32_t packets = urb.iso_descriptor_count();
  if (urb.number_of_packets > MAX_ISO_PACKETS) {
    // More packet descriptors than any client sends: harmless for other endpoints (whose
    // count means nothing), but an isochronous submit's descriptors cannot be taken off the
    // stream in step.
    const auto address = static_cast<uint8_t>((urb.is_in() ? 0x80 : 0x00) | (urb.ep & 0x0F));
    if (session_->endpoint_type(address) == UsbEndpointType::Isochronous) {
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host URB {} has {} isochronous packets, more than {}; the session ends",
                    urb.seqnum, urb.number_of_packets, MAX_ISO_PACKETS);
      return false;
    }
  }
  // Limits on what a peer may make this side hold: larger URBs are answered with an error,
  // their OUT data taken off the stream unread so the stream stays in step.
  const uint32_t limit = control && !urb.is_in() ? MAX_CONTROL_DATA : MAX_URB_DATA;
  const bool too_large = length > limit;
  if (too_large) {
    MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host refused URB {}: {} bytes is more than {}", urb.seqnum, length,
                  limit);
  }
  // A refused URB asks no backlog room for data that is skipped rather than kept.
  const uint32_t n = too_large ? 0 : urb.out_data_length();
  // A submit waits for room in the backlog before its data is taken in; meanwhile the backlog
  // drains as transfers complete.
  if (!wait_until([&] { return session_->wait_for_backlog_room(n, limits_.room_poll); })) return false;
  std::vector<uint8_t> out;
  if (too_large) {
    if (!skip(urb.out_data_length())) return false;
  } else if (n > 0) {
    out = out_.buffer(n);
    if (!read(out)) return false;
  }
  // The count includes OUT data that was skipped, since those bytes were received too.
  bridge_.counters->rx.fetch_add(urb.out_data_length());
  if (packets > 0) {
    // Isochronous packet descriptors follow; isochronous endpoints are not served.
    if (!skip(uint64_t{packets} * ISO_DESCRIPTOR_SIZE)) return false;
    bridge_.counters->rx.fetch_add(uint64_t{packets} * ISO_DESCRIPTOR_SIZE);
  }
  if (too_large) {
    session_->refuse(urb, STATUS_INVALID);
  } else {
    session_->submit(urb, std::move(out));
  }
  return true;
}

}  // namespace mero::usb::usbip
