// USB access through libusb-1.0, on every system (WinUSB on Windows). Listing does not open
// devices: descriptors come from libusb, strings and the bound driver from the system's own device
// records (libusb_system_facts.h: sysfs on Linux, the device tree on Windows).
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "mero_usb/platform/libusb/libusb_system_facts.h"
#include "mero_usb/platform/usb_access.h"

namespace mero::usb {
namespace {

// Maps a libusb return code to an error kind and keeps libusb's own text as the message. Codes not
// listed here, such as LIBUSB_ERROR_IO or LIBUSB_ERROR_NOT_SUPPORTED, become Other.
UsbError usb_error(int code) {
  UsbErrorKind kind = UsbErrorKind::Other;
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT: kind = UsbErrorKind::Timeout; break;
    case LIBUSB_ERROR_INTERRUPTED: kind = UsbErrorKind::Cancelled; break;
    case LIBUSB_ERROR_PIPE: kind = UsbErrorKind::Stall; break;
    case LIBUSB_ERROR_NO_DEVICE: kind = UsbErrorKind::NoDevice; break;
    case LIBUSB_ERROR_BUSY: kind = UsbErrorKind::Busy; break;
    case LIBUSB_ERROR_NOT_FOUND: kind = UsbErrorKind::NotFound; break;
    case LIBUSB_ERROR_ACCESS: kind = UsbErrorKind::Access; break;
    case LIBUSB_ERROR_OVERFLOW: kind = UsbErrorKind::Overflow; break;
    case LIBUSB_ERROR_INVALID_PARAM: kind = UsbErrorKind::InvalidParam; break;
    case LIBUSB_ERROR_NO_MEM: kind = UsbErrorKind::NoMemory; break;
    default: break;
  }
  return UsbError{kind, libusb_strerror(code)};
}

// One libusb context, with the thread that runs the completions of its asynchronous transfers
// (started with the first one).
class Context {
 public:
  explicit Context(libusb_context* ctx) : ctx_(ctx) {}
  // The event thread has to be stopped before libusb_exit frees the context, because it calls into
  // ctx_. Setting quit_ first and then interrupting the handler makes the loop see the flag at
  // once, without waiting out its half-second step. If no transfer was ever submitted, there is no
  // thread and only libusb_exit runs.
  ~Context() {
    if (events_.joinable()) {
      quit_.store(true);
      libusb_interrupt_event_handler(ctx_);
      events_.join();
    }
    libusb_exit(ctx_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return ctx_; }

  // Called before every asynchronous submit. call_once makes sure only the first call starts the
  // thread, even when several handles submit at the same time.
  void run_events() {
    std::call_once(started_, [this] {
      events_ = std::thread([this] {
        while (!quit_.load()) {
          // A 500000-microsecond step: if the interrupt is missed, the loop still checks quit_
          // within half a second.
          timeval step{0, 500000};
          libusb_handle_events_timeout_completed(ctx_, &step, nullptr);
        }
      });
    });
  }

 private:
  libusb_context* ctx_;
  std::once_flag started_;
  std::atomic<bool> quit_{false};
  std::thread events_;
};

// Turns the final status of an asynchronous transfer into an error. LIBUSB_TRANSFER_ERROR and any
// unknown status fall to Other. The messages repeat libusb's wording, since a transfer status has
// no strerror of its own.
UsbError transfer_error(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbError{UsbErrorKind::Timeout, "Operation timed out"};
    case LIBUSB_TRANSFER_CANCELLED: return UsbError{UsbErrorKind::Cancelled, "Transfer cancelled"};
    case LIBUSB_TRANSFER_STALL: return UsbError{UsbErrorKind::Stall, "Pipe error"};
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbError{UsbErrorKind::NoDevice, "No such device (it may have been disconnected)"};
    case LIBUSB_TRANSFER_OVERFLOW: return UsbError{UsbErrorKind::Overflow, "Overflow"};
    default: return UsbError{UsbErrorKind::Other, "Input/Output Error"};
  }
}

// One started transfer. libusb owns the libusb_transfer until its callback; cancel() only
// touches it before then.
class LibusbTransfer final : public UsbAsyncTransfer {
 public:
  LibusbTransfer(libusb_transfer* transfer, UsbCompletion done, std::span<uint8_t> caller, bool control)
      : transfer_(transfer), done_(std::move(done)), caller_(caller), control_(control) {}

  // Holds lock_ so that on_done cannot free the libusb_transfer between the null check and the
  // cancel call. cancelled_ also stops a zero-length stage from being submitted after the data
  // stage.
  void cancel() override {
    std::lock_guard lock(lock_);
    cancelled_ = true;
    if (transfer_ != nullptr) libusb_cancel_transfer(transfer_);
  }

  // A bulk OUT whose last packet is full, on a system where a zero-length packet is a setting
  // of the whole pipe: the zero-length packet goes as a transfer of its own after the data.
  void add_zero_length_stage() { zero_length_stage_ = true; }

  // Runs on the event thread.
  static void LIBUSB_CALL on_done(libusb_transfer* transfer) {
    // user_data is a heap-allocated shared_ptr made in submit(). It keeps this object alive for as
    // long as libusb owns the transfer.
    auto* self = static_cast<std::shared_ptr<LibusbTransfer>*>(transfer->user_data);
    // The data stage of a bulk OUT that needs a trailing zero-length packet has finished. The same
    // libusb_transfer is sent again with length 0, and the bytes already moved are saved. For
    // example, 1024 bytes on a 512-byte pipe: moved_before_ becomes 1024, the empty packet is
    // sent, and the final result is 1024 + 0.
    if ((*self)->zero_length_stage_ && transfer->status == LIBUSB_TRANSFER_COMPLETED) {
      std::lock_guard lock((*self)->lock_);
      (*self)->zero_length_stage_ = false;
      (*self)->moved_before_ = static_cast<std::size_t>(std::max(0, transfer->actual_length));
      transfer->length = 0;
      transfer->actual_length = 0;
      // On a successful resubmit the holder stays in user_data, and on_done runs again for the
      // empty packet. If the resubmit is refused or the caller has cancelled, the status is forced
      // to a failure and the code falls through to report moved_before_ along with the error.
      if (!(*self)->cancelled_ && libusb_submit_transfer(transfer) == 0) return;  // back here when it is sent
      transfer->status = (*self)->cancelled_ ? LIBUSB_TRANSFER_CANCELLED : LIBUSB_TRANSFER_ERROR;
    }
    // Takes the last libusb reference out of the holder and frees the holder. `me` keeps the
    // object alive until the completion has been called.
    std::shared_ptr<LibusbTransfer> me = std::move(*self);
    delete self;
    UsbTransferResult result;
    if (me->control_) {
      // The data follows the 8 setup bytes in libusb's buffer; IN data is copied back.
      result.actual_length = static_cast<std::size_t>(std::max(0, transfer->actual_length));
      // The direction comes from bit 7 of bmRequestType, which is the first setup byte at the
      // front of libusb's buffer.
      const bool in = (transfer->buffer[0] & 0x80) != 0;
      // Clamped to the caller's span, so the copy below can never write past it.
      result.actual_length = std::min(result.actual_length, me->caller_.size());
      if (in && result.actual_length > 0) {
        std::memcpy(me->caller_.data(), libusb_control_transfer_get_data(transfer), result.actual_length);
      }
    } else {
      // Bulk and interrupt transfers read and write the caller's buffer directly, so nothing is
      // copied. moved_before_ is nonzero only after a zero-length stage.
      result.actual_length = me->moved_before_ + static_cast<std::size_t>(std::max(0, transfer->actual_length));
    }
    // A failed transfer still reports the bytes it moved, so callers can tell a partial move from
    // no move at all.
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) result.error = transfer_error(transfer->status);
    {
      // transfer_ is cleared under lock_ before the transfer is freed, so a later cancel() finds
      // nullptr instead of freed memory.
      std::lock_guard lock(me->lock_);
      me->transfer_ = nullptr;
    }
    libusb_free_transfer(transfer);  // frees the control buffer too (LIBUSB_TRANSFER_FREE_BUFFER)
    // The completion is moved out before it is called, so whatever it captured is released with
    // this call and not when the object dies. No lock is held while it runs.
    auto done = std::move(me->done_);
    done(result);
  }

 private:
  std::mutex lock_;
  libusb_transfer* transfer_;
  UsbCompletion done_;
  std::span<uint8_t> caller_;
  bool control_;
  bool cancelled_ = false;           // under lock_
  bool zero_length_stage_ = false;   // set before the first submit, then only on the event thread
  std::size_t moved_before_ = 0;     // by the data stage, when a zero-length stage follows
};

// Speeds libusb cannot tell, or that this code does not know, become Unknown.
UsbSpeed speed_of(int speed) {
  switch (speed) {
    case LIBUSB_SPEED_LOW: return UsbSpeed::Low;
    case LIBUSB_SPEED_FULL: return UsbSpeed::Full;
    case LIBUSB_SPEED_HIGH: return UsbSpeed::High;
    case LIBUSB_SPEED_SUPER: return UsbSpeed::Super;
    case LIBUSB_SPEED_SUPER_PLUS: return UsbSpeed::SuperPlus;
    default: return UsbSpeed::Unknown;
  }
}

// Only the low two bits of bmAttributes give the transfer type. All four values are covered, so
// the default case can only be Interrupt.
UsbEndpointType endpoint_type(uint8_t attributes) {
  switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: return UsbEndpointType::Control;
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: return UsbEndpointType::Isochronous;
    case LIBUSB_TRANSFER_TYPE_BULK: return UsbEndpointType::Bulk;
    default: return UsbEndpointType::Interrupt;
  }
}

// The device's facts; refusal is set when the system already knows it cannot be opened.
UsbDeviceFacts read_facts(libusb_device* dev, const SystemDeviceFacts& system, std::optional<std::string>& refusal) {
  // If the device descriptor cannot be read, the id and class fields keep their defaults, and the
  // zeroed descriptor `d` is still handed to the system facts below.
  UsbDeviceFacts facts;
  libusb_device_descriptor d{};
  if (libusb_get_device_descriptor(dev, &d) == 0) {
    facts.vendor_id = d.idVendor;
    facts.product_id = d.idProduct;
    facts.bcd_device = d.bcdDevice;
    facts.class_code = d.bDeviceClass;
    facts.subclass_code = d.bDeviceSubClass;
    facts.protocol_code = d.bDeviceProtocol;
  }
  facts.address = libusb_get_device_address(dev);
  facts.bus_text = std::to_string(libusb_get_bus_number(dev));
  facts.speed = speed_of(libusb_get_device_speed(dev));

  libusb_config_descriptor* config = nullptr;
  // The active configuration is tried first. Only if that fails (for example, the device is
  // unconfigured) does the code fall back to the first configuration by index. Because `||`
  // short-circuits, only one descriptor is ever held and freed.
  if (libusb_get_active_config_descriptor(dev, &config) == 0 ||
      libusb_get_config_descriptor(dev, 0, &config) == 0) {
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& itf = config->interface[i];
      // Interfaces with no alternate setting are skipped. For the others, only alternate setting 0
      // is recorded in the listing facts.
      if (itf.num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = itf.altsetting[0];
      facts.interfaces.push_back(
          UsbInterfaceFacts{alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
    }
    libusb_free_config_descriptor(config);
  }

  // Runs even when the descriptors could not be read, so the system's strings, driver and refusal
  // are still filled.
  refusal = system.add_to(dev, d, facts);
  return facts;
}

class LibusbHandle final : public UsbDeviceHandle {
 public:
  // Holds a share of the Context so that libusb_exit cannot run while this handle is still open.
  LibusbHandle(std::shared_ptr<Context> context, libusb_device_handle* handle)
      : context_(std::move(context)), handle_(handle) {}
  // The claimed set is swapped out under the lock, and the interfaces are released without it, so
  // no libusb call runs under lock_. Every claimed interface is released before the handle is
  // closed.
  ~LibusbHandle() override {
    std::set<uint8_t> claimed;
    {
      std::lock_guard lock(lock_);
      claimed.swap(claimed_);
    }
    for (const uint8_t number : claimed) libusb_release_interface(handle_, number);
    libusb_close(handle_);
  }

  // Walks configurations by index from 0 to bNumConfigurations - 1. Each alternate setting of each
  // interface becomes its own UsbInterfaceSetting. If any one descriptor cannot be read, the whole
  // call fails.
  UsbResult<std::vector<UsbConfiguration>> configurations() override {
    libusb_device* dev = libusb_get_device(handle_);
    libusb_device_descriptor d{};
    if (const int rc = libusb_get_device_descriptor(dev, &d); rc != 0) return fail(usb_error(rc));
    std::vector<UsbConfiguration> out;
    for (uint8_t index = 0; index < d.bNumConfigurations; ++index) {
      libusb_config_descriptor* config = nullptr;
      if (const int rc = libusb_get_config_descriptor(dev, index, &config); rc != 0) return fail(usb_error(rc));
      UsbConfiguration c;
      c.value = config->bConfigurationValue;
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
          const libusb_interface_descriptor& alt = itf.altsetting[a];
          UsbInterfaceSetting s{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass,
                                alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
          for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            s.endpoints.push_back(UsbEndpointDescriptor{ep.bEndpointAddress, endpoint_type(ep.bmAttributes),
                                                        ep.wMaxPacketSize});
          }
          c.settings.push_back(std::move(s));
        }
      }
      libusb_free_config_descriptor(config);
      out.push_back(std::move(c));
    }
    return out;
  }

  // libusb reports 0 for an unconfigured device, and that value is passed on as a success.
  UsbResult<uint8_t> active_configuration() override {
    int value = 0;
    if (const int rc = libusb_get_configuration(handle_, &value); rc != 0) return fail(usb_error(rc));
    return static_cast<uint8_t>(value);
  }

  // The interface is recorded only after libusb accepts the claim. A failed claim leaves claimed_
  // as it was.
  UsbResult<void> claim_interface(uint8_t number) override {
    if (const int rc = libusb_claim_interface(handle_, number); rc != 0) return fail(usb_error(rc));
    std::lock_guard lock(lock_);
    claimed_.insert(number);
    return {};
  }

  // Numbers that were never claimed, or are released twice, return without calling libusb.
  void release_interface(uint8_t number) override {
    {
      std::lock_guard lock(lock_);
      if (claimed_.erase(number) == 0) return;
    }
    libusb_release_interface(handle_, number);
  }

  // Validates the request, fills a libusb_transfer and submits it. The completion later runs on
  // the Context's event thread through on_done. The control limit of 0xFFFF comes from the 16-bit
  // wLength field. The bulk and interrupt limit of INT32_MAX comes from libusb's int length.
  UsbResult<std::shared_ptr<UsbAsyncTransfer>> submit(const UsbAsyncRequest& request, UsbCompletion done) override {
    const bool control = request.type == UsbEndpointType::Control;
    if (control) {
      std::lock_guard lock(lock_);
      if (claimed_.count(request.interface_number) == 0) {
        return fail(UsbError{UsbErrorKind::NotFound,
                             "interface " + std::to_string(request.interface_number) + " not claimed"});
      }
      if (request.data.size() > 0xFFFF) return fail(UsbError{UsbErrorKind::InvalidParam, "control transfer too long"});
    } else if (request.type != UsbEndpointType::Bulk && request.type != UsbEndpointType::Interrupt) {
      return fail(UsbError{UsbErrorKind::InvalidParam, "only control, bulk and interrupt endpoints take transfers"});
    } else if (request.data.size() > static_cast<std::size_t>(INT32_MAX)) {
      return fail(UsbError{UsbErrorKind::InvalidParam, "transfer too long"});
    }
    // The event thread must be running before the first submit, or no completion would ever be
    // delivered.
    context_->run_events();
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return fail(usb_error(LIBUSB_ERROR_NO_MEM));
    // No time-out becomes 0, which libusb treats as no limit. A time-out of 0 ms or less is raised
    // to 1 ms so that it does not turn into "no limit".
    const unsigned int ms =
        request.timeout ? static_cast<unsigned int>(std::max<int64_t>(1, request.timeout->count())) : 0;
    auto transfer = std::make_shared<LibusbTransfer>(t, std::move(done), request.data, control);
    // This raw holder is the libusb-side reference. on_done deletes it on completion, and the
    // failure paths below delete it when nothing was submitted.
    auto* holder = new std::shared_ptr<LibusbTransfer>(transfer);
    if (control) {
      // libusb sends the setup packet from the front of the transfer's buffer.
      auto* buffer = static_cast<unsigned char*>(std::malloc(LIBUSB_CONTROL_SETUP_SIZE + request.data.size()));
      if (buffer == nullptr) {
        delete holder;
        libusb_free_transfer(t);
        return fail(usb_error(LIBUSB_ERROR_NO_MEM));
      }
      const auto& s = request.setup;
      libusb_fill_control_setup(buffer, s.request_type, s.request, s.value, s.index,
                                static_cast<uint16_t>(request.data.size()));
      // Only OUT data is copied in. For IN, the data area is left for the device to fill.
      if ((s.request_type & 0x80) == 0 && !request.data.empty()) {
        std::memcpy(buffer + LIBUSB_CONTROL_SETUP_SIZE, request.data.data(), request.data.size());
      }
      libusb_fill_control_transfer(t, handle_, buffer, &LibusbTransfer::on_done, holder, ms);
      // With this flag, libusb_free_transfer also frees the malloc'd buffer, both in on_done and
      // on the submit failure below.
      t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    } else if (request.type == UsbEndpointType::Bulk) {
      libusb_fill_bulk_transfer(t, handle_, request.endpoint, request.data.data(), static_cast<int>(request.data.size()),
                                &LibusbTransfer::on_done, holder, ms);
      // An extra packet is needed only when the data fills its last packet exactly. 1024 bytes on
      // a 512-byte endpoint gets a zero-length stage, while 1000 bytes ends with a short packet
      // and does not. Empty data, or a packet size libusb cannot give (0 or negative), adds no
      // stage.
      if (request.zero_packet && libusb_system_traits().zero_packet_per_pipe) {
        // Set on the pipe, the policy would stay for the URBs after this one as well.
        const int packet = libusb_get_max_packet_size(libusb_get_device(handle_), request.endpoint);
        if (!request.data.empty() && packet > 0 && request.data.size() % static_cast<std::size_t>(packet) == 0) {
          transfer->add_zero_length_stage();
        }
      } else if (request.zero_packet) {
        // On other systems, libusb's flag adds the zero-length packet to this transfer alone.
        t->flags = LIBUSB_TRANSFER_ADD_ZERO_PACKET;
      }
    } else {
      libusb_fill_interrupt_transfer(t, handle_, request.endpoint, request.data.data(),
                                     static_cast<int>(request.data.size()), &LibusbTransfer::on_done, holder, ms);
    }
    // If submit fails, on_done never runs, so the holder and the transfer are freed here and
    // `done` is never called.
    if (const int rc = libusb_submit_transfer(t); rc != 0) {
      delete holder;
      libusb_free_transfer(t);  // frees the control buffer as well
      return fail(usb_error(rc));
    }
    // The caller's share is the one that allows cancel(). The transfer still completes if the
    // caller drops it.
    return std::shared_ptr<UsbAsyncTransfer>(std::move(transfer));
  }

  UsbResult<void> set_configuration(uint8_t value) override {
    // A value of 0 is passed as -1, which libusb takes to mean the unconfigured state.
    if (const int rc = libusb_set_configuration(handle_, value == 0 ? -1 : value); rc != 0) return fail(usb_error(rc));
    return {};
  }

  UsbResult<void> set_alternate_setting(uint8_t interface_number, uint8_t alternate_setting) override {
    if (const int rc = libusb_set_interface_alt_setting(handle_, interface_number, alternate_setting); rc != 0) {
      return fail(usb_error(rc));
    }
    return {};
  }

  UsbResult<void> clear_halt(uint8_t endpoint) override {
    if (const int rc = libusb_clear_halt(handle_, endpoint); rc != 0) return fail(usb_error(rc));
    return {};
  }

  UsbResult<void> reset() override {
    const int rc = libusb_reset_device(handle_);
    // NOT_FOUND: the device came back as another one (its descriptors changed); this handle is
    // done with, as with a device that has gone.
    if (rc == LIBUSB_ERROR_NOT_FOUND) return fail(UsbError{UsbErrorKind::NoDevice, libusb_strerror(rc)});
    if (rc != 0) return fail(usb_error(rc));
    return {};
  }

  UsbResult<void> probe() override {
    // Without a cached configuration, the base class check is used.
    if (!libusb_system_traits().configuration_cached) return UsbDeviceHandle::probe();
    // GET_STATUS to the device: only a device that is gone fails it for want of a device.
    uint8_t status[2] = {};
    // Request type 0x80 with request 0 is a standard GET_STATUS to the device, reading 2 bytes
    // with a one-second limit. A stall or a time-out still shows the device is present, so only
    // NO_DEVICE fails the probe.
    const int rc = libusb_control_transfer(handle_, 0x80, 0, 0, 0, status, sizeof status, 1000);
    if (rc == LIBUSB_ERROR_NO_DEVICE) return fail(usb_error(rc));
    return {};
  }

  UsbTransferResult control_transfer(uint8_t interface_number, const UsbControlSetup& setup, std::span<uint8_t> data,
                                     std::optional<std::chrono::milliseconds> timeout) override {
    {
      // libusb would send through any interface; keep the rule of the systems that need a claim.
      std::lock_guard lock(lock_);
      if (claimed_.count(interface_number) == 0) {
        return {0, UsbError{UsbErrorKind::NotFound, "interface " + std::to_string(interface_number) + " not claimed"}};
      }
    }
    if (data.size() > 0xFFFF) return {0, UsbError{UsbErrorKind::InvalidParam, "control transfer too long"}};
    // Time-outs are handled the same way as in submit(): none means no limit, and anything below 1
    // ms becomes 1 ms.
    const unsigned int ms = timeout ? static_cast<unsigned int>(std::max<int64_t>(1, timeout->count())) : 0;
    const int rc = libusb_control_transfer(handle_, setup.request_type, setup.request, setup.value, setup.index,
                                           data.data(), static_cast<uint16_t>(data.size()), ms);
    // A negative rc is a libusb error. Otherwise rc is the number of bytes moved.
    if (rc < 0) return {0, usb_error(rc)};
    return {static_cast<std::size_t>(rc), std::nullopt};
  }

  UsbTransferResult transfer(uint8_t endpoint, UsbEndpointType type, std::span<uint8_t> data,
                             std::chrono::milliseconds timeout) override {
    if (data.size() > static_cast<std::size_t>(INT32_MAX)) {
      return {0, UsbError{UsbErrorKind::InvalidParam, "transfer too long"}};
    }
    // A time-out of 0 ms or less becomes 1 ms, because 0 would mean no limit to libusb.
    const unsigned int ms = static_cast<unsigned int>(std::max<int64_t>(1, timeout.count()));
    int transferred = 0;
    int rc;
    if (type == UsbEndpointType::Bulk) {
      rc = libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), &transferred, ms);
    } else if (type == UsbEndpointType::Interrupt) {
      rc = libusb_interrupt_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), &transferred, ms);
    } else {
      return {0, UsbError{UsbErrorKind::InvalidParam, "only bulk and interrupt endpoints take transfers"}};
    }
    // libusb reports what moved before a time-out or stall beside the error.
    const std::size_t moved = static_cast<std::size_t>(std::max(0, transferred));
    if (rc != 0) return {moved, usb_error(rc)};
    return {moved, std::nullopt};
  }

 private:
  std::shared_ptr<Context> context_;  // outlives the handle
  libusb_device_handle* handle_;
  std::mutex lock_;
  std::set<uint8_t> claimed_;
};

class LibusbDevice final : public UsbDevice {
 public:
  // The device is referenced so that it outlives the device list freed by list_devices. Members
  // are initialized in declaration order, and open_refusal_ is declared before facts_, so it
  // exists when read_facts writes to it.
  LibusbDevice(std::shared_ptr<Context> context, libusb_device* dev, const SystemDeviceFacts& system)
      : context_(std::move(context)), dev_(libusb_ref_device(dev)), facts_(read_facts(dev, system, open_refusal_)) {}
  ~LibusbDevice() override { libusb_unref_device(dev_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  const UsbDeviceFacts& facts() const override { return facts_; }

  UsbResult<std::unique_ptr<UsbDeviceHandle>> open() override {
    // A device the system has already refused fails with Access, without calling libusb_open.
    if (open_refusal_) return fail(UsbError{UsbErrorKind::Access, *open_refusal_});
    libusb_device_handle* h = nullptr;
    if (const int rc = libusb_open(dev_, &h); rc != 0) return fail(usb_error(rc));
    // Interfaces held by a kernel driver are taken over on claim and handed back on release.
    libusb_set_auto_detach_kernel_driver(h, 1);
    return std::unique_ptr<UsbDeviceHandle>(std::make_unique<LibusbHandle>(context_, h));
  }

 private:
  std::shared_ptr<Context> context_;
  libusb_device* dev_;
  std::optional<std::string> open_refusal_;  // before facts_: filled while they are read
  UsbDeviceFacts facts_;
};

class LibusbAccess final : public UsbAccess {
 public:
  std::optional<std::size_t> transfer_memory_limit() override { return libusb_transfer_memory_limit(); }

  // Each listed device takes its own reference, so the list can be freed with its references
  // dropped (unref = 1) after the loop. The system's records are read once for the whole listing.
  UsbResult<std::vector<UsbDeviceRef>> list_devices() override {
    auto context = this->context();
    if (!context) return fail(context.error());
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list((*context)->get(), &list);
    // A negative count is a libusb error code.
    if (count < 0) return fail(usb_error(static_cast<int>(count)));
    const SystemDeviceFacts system;
    std::vector<UsbDeviceRef> out;
    for (ssize_t i = 0; i < count; ++i) out.push_back(std::make_shared<LibusbDevice>(*context, list[i], system));
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  // Made on first use; a failed start is tried again on the next listing.
  UsbResult<std::shared_ptr<Context>> context() {
    // The lock keeps two listings that run at once from creating two contexts. A failed
    // libusb_init leaves context_ empty, so the next listing tries again.
    std::lock_guard lock(lock_);
    if (!context_) {
      libusb_context* ctx = nullptr;
      if (const int rc = libusb_init(&ctx); rc != 0) return fail(usb_error(rc));
      context_ = std::make_shared<Context>(ctx);
    }
    return context_;
  }

  std::mutex lock_;
  std::shared_ptr<Context> context_;
};

}  // namespace

// A function-local static, created on the first call. C++ makes that first creation thread-safe,
// and every later call returns the same access object.
UsbAccess& system_usb_access() {
  static LibusbAccess access;
  return access;
}

}  // namespace mero::usb
