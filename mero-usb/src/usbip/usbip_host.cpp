#include "usbip/usbip_host.h"

#include <fmt/format.h>

#include <optional>

#include "logging/logger.h"
#include "manager/usb_inventory.h"
#include "relay_client/relay_reader.h"
#include "usbip/usbip_device_session.h"
#include "usbip/usbip_records.h"

namespace mero::usb {
namespace {

using namespace usbip;

bool is_wait(const net::IoError& e) {
  return e.kind == net::IoKind::TimedOut || e.kind == net::IoKind::WouldBlock || e.kind == net::IoKind::Interrupted;
}

// Sleeps in slices so that a stop request is noticed.
void pause(const BridgeContext& bridge, std::chrono::milliseconds total) {
  while (total.count() > 0 && !bridge.stopping()) {
    const auto step = std::min(total, std::chrono::milliseconds(100));
    bridge.clock->sleep_for(step);
    total -= step;
  }
}

// One relay connection of the host: requests, then at most one imported session.
class HostConnection {
 public:
  HostConnection(const BridgeContext& bridge, const UsbipHostOptions& options, UsbAccess& usb, RelayReader reader)
      : bridge_(bridge), options_(options), usb_(usb), reader_(std::move(reader)) {}

  void serve();

 private:
  // Reads exactly out.size() bytes; receive time-outs only repeat the wait (the part already
  // received stays in the reader), until the bridge is stopped.
  net::IoResult<void> read(std::span<uint8_t> out) {
    while (true) {
      auto r = reader_.read_exact(out);
      if (r || !is_wait(r.error()) || bridge_.stopping()) return r;
    }
  }

  // Takes n bytes off the stream without keeping them.
  bool skip(uint64_t n) {
    std::vector<uint8_t> scratch(static_cast<std::size_t>(std::min<uint64_t>(n, 65536)));
    while (n > 0) {
      auto got = reader_.read_some(std::span(scratch.data(), static_cast<std::size_t>(std::min<uint64_t>(n, scratch.size()))));
      if (!got) {
        if (is_wait(got.error()) && !bridge_.stopping()) continue;
        return false;
      }
      if (*got == 0) return false;
      n -= *got;
    }
    return true;
  }

  bool send(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      auto n = reader_.stream().write_some(bytes);
      if (!n) {
        if (is_wait(n.error()) && !bridge_.stopping()) continue;
        return false;
      }
      if (*n == 0) return false;
      bytes = bytes.subspan(*n);
    }
    return true;
  }

  std::optional<UsbDeviceRef> find_device() const {
    return find_usb_device(usb_, bridge_.params.device_id, bridge_.params.vid_pid);
  }

  bool answer_devlist();
  // True when a session ran (the connection is then done with).
  bool answer_import();
  void run_urbs(UsbipDeviceSession& session);
  bool submit(const UrbHeader& urb, UsbipDeviceSession& session);

  const BridgeContext& bridge_;
  const UsbipHostOptions& options_;
  UsbAccess& usb_;
  RelayReader reader_;
};

void HostConnection::serve() {
  while (!bridge_.stopping()) {
    std::array<uint8_t, OP_HEADER_SIZE> raw{};
    auto r = read(raw);
    if (!r) {
      if (!bridge_.stopping()) {
        MERO_LOG_DEBUG(log::targets::USB_USBIP, "usbip host stream closed before request: {}", r.error().message);
      }
      return;
    }
    const OpHeader header = *parse_op_header(raw);
    if (header.version != USBIP_VERSION) {
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host unsupported version 0x{:04x}", header.version);
      continue;
    }
    if (header.code == OP_REQ_DEVLIST) {
      if (!answer_devlist()) return;
    } else if (header.code == OP_REQ_IMPORT) {
      std::array<uint8_t, BUSID_SIZE> busid{};
      if (!read(busid)) return;
      bridge_.counters->rx.fetch_add(OP_HEADER_SIZE + BUSID_SIZE);
      if (answer_import()) return;
    } else {
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host unexpected opcode 0x{:04x}", header.code);
    }
  }
}

bool HostConnection::answer_devlist() {
  UsbDeviceInfo description = exported_description(bridge_.params);
  if (auto device = find_device()) apply_live_device(description, (*device)->facts(), bridge_.params.device_id);
  const auto reply = devlist_reply(description);
  if (!send(reply)) return false;
  bridge_.counters->tx.fetch_add(reply.size());
  return true;
}

bool HostConnection::answer_import() {
  const UsbBindParams& p = bridge_.params;
  const auto refuse = [&](std::string detail) {
    const auto reply = import_failed_reply();
    if (send(reply)) bridge_.counters->tx.fetch_add(reply.size());
    bridge_.report("error", std::move(detail));
    pause(bridge_, options_.retry_pause);
    return false;
  };
  auto device = find_device();
  if (!device) return refuse(fmt::format("USB device {} not found", p.device_id));
  auto opened = (*device)->open();
  if (!opened) return refuse(fmt::format("Failed to open USB device {}: {}", p.device_id, opened.error().message));

  UsbDeviceInfo description = exported_description(p);
  apply_live_device(description, (*device)->facts(), p.device_id);
  const auto reply = import_reply(description);
  if (!send(reply)) return true;
  bridge_.counters->tx.fetch_add(reply.size());
  {
    UsbipDeviceSession session(std::move(opened).value(), options_.transfer_timeout);
    bridge_.report("active", fmt::format("USB/IP exporting {} ({}:{})", description.product, description.vid, description.pid),
                   fmt::format("busid {}", description.busid));
    run_urbs(session);
    if (!bridge_.stopping()) bridge_.report("waiting", "USB/IP peer detached — waiting for next attach");
  }  // the session gives back its endpoints, interfaces and the device here
  return true;
}

void HostConnection::run_urbs(UsbipDeviceSession& session) {
  while (!bridge_.stopping()) {
    std::array<uint8_t, URB_HEADER_SIZE> raw{};
    if (!read(raw)) return;
    bridge_.counters->rx.fetch_add(URB_HEADER_SIZE);
    const UrbHeader urb = *parse_urb_header(raw);
    if (urb.command == USBIP_CMD_SUBMIT) {
      if (!submit(urb, session)) return;
    } else if (urb.command == USBIP_CMD_UNLINK) {
      // URBs run one at a time, so the one named has always been answered already.
      const auto reply = ret_unlink(urb.seqnum);
      if (!send(reply)) return;
      bridge_.counters->tx.fetch_add(reply.size());
    } else {
      MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host unknown URB cmd {}", urb.command);
    }
  }
}

bool HostConnection::submit(const UrbHeader& urb, UsbipDeviceSession& session) {
  const uint32_t length = urb.transfer_buffer_length;
  const bool control = (urb.ep & 0x0F) == 0;
  // Limits on what a peer may make this side hold: larger URBs are answered with an error,
  // their OUT data taken off the stream unread so the stream stays in step.
  const uint32_t limit = control && !urb.is_in() ? MAX_CONTROL_DATA : MAX_URB_DATA;
  const bool too_large = length > limit;
  if (too_large) {
    MERO_LOG_WARN(log::targets::USB_USBIP, "usbip host refused URB {}: {} bytes is more than {}", urb.seqnum, length,
                  limit);
  }

  // The reply is built in place: the RET_SUBMIT header, then the IN data read straight behind it.
  std::vector<uint8_t> reply(URB_HEADER_SIZE + (urb.is_in() && !too_large ? length : 0));
  std::vector<uint8_t> out;
  if (const uint32_t n = urb.out_data_length(); n > 0) {
    if (too_large) {
      if (!skip(n)) return false;
    } else {
      out.resize(n);
      if (!read(out)) return false;
    }
    bridge_.counters->rx.fetch_add(n);
  }
  if (const uint32_t packets = urb.iso_descriptor_count(); packets > 0) {
    // Isochronous packet descriptors follow; isochronous endpoints are not served.
    if (!skip(uint64_t{packets} * ISO_DESCRIPTOR_SIZE)) return false;
    bridge_.counters->rx.fetch_add(uint64_t{packets} * ISO_DESCRIPTOR_SIZE);
  }

  UrbResult result{STATUS_INVALID, 0};
  if (!too_large) {
    const std::span<uint8_t> in = std::span(reply).subspan(URB_HEADER_SIZE);
    result = control ? session.control(urb, in, out) : session.bulk_or_interrupt(urb, in, out);
  }
  const uint32_t data_length = urb.is_in() ? result.actual_length : 0;
  reply.resize(URB_HEADER_SIZE + data_length);
  write_ret_submit(reply, urb.seqnum, result.status, result.actual_length);
  if (!send(reply)) return false;
  bridge_.counters->tx.fetch_add(reply.size());
  return true;
}

}  // namespace

void run_usbip_host(const BridgeContext& bridge, const UsbipHostOptions& options) {
  UsbAccess& usb = options.usb != nullptr ? *options.usb : system_usb_access();
  const UsbBindParams& p = bridge.params;
  bridge.report("waiting", "Connecting to Mero USB relay...");
  while (!bridge.stopping()) {
    auto relay = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, options.relay_timeouts);
    if (!relay) {
      bridge.report("waiting", fmt::format("Relay reconnect pending: {}", relay.error()));
      pause(bridge, options.retry_pause);
      continue;
    }
    RelayReader reader(std::move(relay).value());
    (void)reader.stream().set_read_timeout(options.receive_timeout);
    (void)reader.stream().set_write_timeout(options.receive_timeout);
    bridge.report("waiting", fmt::format("USB/IP host ready on relay ({})", p.device_id));
    HostConnection(bridge, options, usb, std::move(reader)).serve();
  }
  bridge.report("stopped", "USB/IP host stopped");
}

}  // namespace mero::usb
